#include "desktop/api/state/config_calls.h"

#include "desktop/core/config_request.h"

namespace tarvel::api {

std::expected<json::Value, settings::AppError> EngineConfigCalls::generate_core_config(const json::Value& settings,
                                                                                       bool diagnostic) {
  return core::generate_core_config(client_, settings, diagnostic);
}

std::expected<json::Value, settings::AppError> EngineConfigCalls::request_core_config(std::string_view op,
                                                                                      const json::Value& settings,
                                                                                      const json::Object& extra) {
  return client_.request(op, settings, extra);
}

}  // namespace tarvel::api
