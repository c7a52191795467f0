// The reputation task: the route's exit and the user's IPQS rating of it.
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/checks/services/reputation.h"
#include "desktop/clients/check_route.h"

namespace tarvel::api {

ActionHandlers::Result ActionHandlers::check_reputation(DesktopApi& api, const json::Value& payload) {
  auto target = clients::resolve_check_route(*api.current_settings(), api.backend().core_running(), payload);
  if (!target) return std::unexpected(target.error());
  return checks::check_reputation(checks::ProxyEndpoint{target->host, target->port}, target->name, target->expected);
}

}  // namespace tarvel::api
