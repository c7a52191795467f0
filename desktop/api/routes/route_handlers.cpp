// The action entry's methods for the route switches.
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/routes/route_actions.h"

namespace tarvel::api {

using Result = ActionHandlers::Result;

// The api:: prefix is required: inside a member of ActionHandlers the bare name finds the member
// first, and with these matching parameters the call would recurse without end instead of reaching
// the free function.
Result ActionHandlers::start_routes(DesktopApi& api, const json::Value& payload) { return api::start_routes(api, payload); }
// Stopping takes no input, so the payload stays unnamed and goes no further.
Result ActionHandlers::stop_routes(DesktopApi& api, const json::Value&) { return api::stop_routes(api); }
Result ActionHandlers::switch_route(DesktopApi& api, const json::Value& payload) { return api::switch_route(api, payload); }
Result ActionHandlers::save_routing(DesktopApi& api, const json::Value& payload) { return api::save_routing(api, payload); }
// Here the member's name differs from the free function it forwards to, system_proxy_route.
Result ActionHandlers::choose_system_proxy_route(DesktopApi& api, const json::Value& payload) {
  return api::system_proxy_route(api, payload);
}
Result ActionHandlers::system_proxy_action(DesktopApi& api, const json::Value& payload) {
  return api::system_proxy_action(api, payload);
}
Result ActionHandlers::set_proxy_access(DesktopApi& api, const json::Value& payload) {
  return api::set_proxy_access(api, payload);
}

}  // namespace tarvel::api
