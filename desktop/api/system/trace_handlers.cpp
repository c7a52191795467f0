// The action entry's methods for the cloud device, guard status, reputation key and
// local Claude actions.
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/system/device_key_actions.h"
#include "desktop/api/browser/local_client_helpers.h"

namespace tarvel::api {

using Result = ActionHandlers::Result;

Result ActionHandlers::delete_cloud_device(DesktopApi& api, const json::Value& payload) {
  return api::delete_cloud_device(api, payload);
}
Result ActionHandlers::report_guard_status(DesktopApi& api, const json::Value&) { return api::report_guard_status(api); }
Result ActionHandlers::save_ipqs_key(DesktopApi&, const json::Value& payload) { return api::save_ipqs_key(payload); }
Result ActionHandlers::preview_local_claude(DesktopApi& api, const json::Value&) { return api::preview_local_claude(api); }

}  // namespace tarvel::api
