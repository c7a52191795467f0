/*
 * Decides whether a stored Chrome region result still belongs to the route running now, and hands
 * icon bindings to the browser code. The stored endpoint is checked against one built afresh on
 * every call, so a result lapses without anyone clearing it.
 */
#include "desktop/api/chrome_shortcut_state.h"

#include <mutex>

#include "desktop/api/check_helpers.h"
#include "desktop/api/desktop_api.h"
#include "desktop/browser/chrome_shortcut.h"

namespace tarvel::api {

std::optional<settings::RouteEndpoint> running_route_endpoint(DesktopApi& api) {
  auto route = require_running_route(api);
  if (!route) return std::nullopt;
  auto endpoint = settings::route_endpoint(*route, api.backend().controller_endpoint(), api.route_generation.load());
  if (!endpoint) return std::nullopt;
  return std::move(*endpoint);
}

std::optional<json::Value> chrome_follow_state(DesktopApi& api) {
  std::optional<browser::ChromeRegionFollow> stored;
  {
    // Copied under the lock and judged after it, so the mutex is not held while the running route
    // is looked up.
    std::lock_guard lock(api.chrome.follow_mutex);
    stored = api.chrome.follow;
  }
  if (!stored) return std::nullopt;
  std::optional<settings::RouteEndpoint> current = running_route_endpoint(api);
  if (!current || !(*current == stored->endpoint)) return std::nullopt;
  return std::move(stored->result);
}

std::expected<json::Value, settings::AppError> bind_chrome_shortcut_with_launcher(DesktopApi&,
                                                                                  const std::string& source) {
  return browser::bind_chrome_shortcut(source);
}

}  // namespace tarvel::api
