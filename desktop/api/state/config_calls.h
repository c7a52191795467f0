// The engine's configuration requests to the long-lived probe helper, as the handlers
// make them.
#pragma once

#include <expected>
#include <string_view>

#include "common/json/value.h"
#include "desktop/core/config_client.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class ConfigCalls {
 public:
  virtual ~ConfigCalls() = default;
  // The probe's "build" of the routing part of the document.
  virtual std::expected<json::Value, settings::AppError> generate_core_config(const json::Value& settings,
                                                                              bool diagnostic) = 0;
  // One request with a fresh id: the operation, `settings` and the further members.
  virtual std::expected<json::Value, settings::AppError> request_core_config(std::string_view op,
                                                                             const json::Value& settings,
                                                                             const json::Object& extra) = 0;
};

// The calls over the engine's client and its probe helper.
class EngineConfigCalls final : public ConfigCalls {
 public:
  explicit EngineConfigCalls(core::ConfigClient& client) : client_(client) {}
  std::expected<json::Value, settings::AppError> generate_core_config(const json::Value& settings,
                                                                      bool diagnostic) override;
  std::expected<json::Value, settings::AppError> request_core_config(std::string_view op,
                                                                     const json::Value& settings,
                                                                     const json::Object& extra) override;

 private:
  core::ConfigClient& client_;
};

}  // namespace tarvel::api
