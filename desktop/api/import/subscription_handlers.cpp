// The handlers of the subscription edit fields and the local Clash import.
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/import/clash_import.h"
#include "desktop/api/import/subscription_update.h"

namespace tarvel::api {

using Result = ActionHandlers::Result;

Result ActionHandlers::read_subscription_detail(DesktopApi& api, const json::Value& payload) {
  return api::read_subscription_detail(api, payload);
}

Result ActionHandlers::import_clash(DesktopApi& api, const json::Value&) { return api::import_clash(api); }

}  // namespace tarvel::api
