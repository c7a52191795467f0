// The action entry's method for the staging of an update.
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/system/update_state.h"

namespace tarvel::api {

using Result = ActionHandlers::Result;

Result ActionHandlers::stage_update(DesktopApi& api, const json::Value& payload) {
  const auto& service = api.environment().update_service;
  if (!service) return std::unexpected(settings::AppError::refused("未知操作"));
  auto reply = service->stage_update(payload);
  if (!reply) return reply;
  refresh_staged_update(api);
  return reply;
}

}  // namespace tarvel::api
