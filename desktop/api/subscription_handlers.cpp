// The handlers of the subscription edit fields and the local Clash import.
#include "desktop/api/action_handlers.h"
#include "desktop/api/subscription_update.h"

namespace tarvel::api {

using Result = ActionHandlers::Result;

Result ActionHandlers::read_subscription_detail(DesktopApi& api, const json::Value& payload) {
  return api::read_subscription_detail(api, payload);
}

}  // namespace tarvel::api
