// The handlers of node, route, binding and group editing.
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/editing/binding_editing.h"
#include "desktop/api/editing/group_editing.h"
#include "desktop/api/editing/node_editing.h"
#include "desktop/api/editing/route_editing.h"

namespace tarvel::api {

using Result = ActionHandlers::Result;

// The api:: qualifier is required: inside a member function a bare save_node would find the member
// itself and not the free function. The parameter named api does not get in the way, because
// lookup of a name before :: ignores variables. The same holds for each forwarder below.
Result ActionHandlers::save_node(DesktopApi& api, const json::Value& payload) { return api::save_node(api, payload); }
Result ActionHandlers::delete_nodes(DesktopApi& api, const json::Value& payload) { return api::delete_nodes(api, payload); }
Result ActionHandlers::save_route(DesktopApi& api, const json::Value& payload) { return api::save_route(api, payload); }
Result ActionHandlers::delete_route(DesktopApi& api, const json::Value& payload) { return api::delete_route(api, payload); }
Result ActionHandlers::save_binding(DesktopApi& api, const json::Value& payload) { return api::save_binding(api, payload); }
// The free function's result is returned unchanged, so a refusal reaches the caller with the error
// it was made with.
Result ActionHandlers::verify_binding(DesktopApi& api, const json::Value& payload) {
  return api::verify_binding(api, payload);
}
Result ActionHandlers::save_resource_group(DesktopApi& api, const json::Value& payload) {
  return api::save_resource_group(api, payload);
}
Result ActionHandlers::set_node_role(DesktopApi& api, const json::Value& payload) {
  return api::set_node_role(api, payload);
}
Result ActionHandlers::set_node_group(DesktopApi& api, const json::Value& payload) {
  return api::set_node_group(api, payload);
}

}  // namespace tarvel::api
