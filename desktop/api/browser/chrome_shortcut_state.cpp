#include "desktop/api/browser/chrome_shortcut_state.h"

#include <memory>
#include <mutex>

#include "desktop/api/state/check_helpers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/browser/chrome_shortcut.h"
#include "desktop/browser/chrome_shortcut_actions.h"

namespace tarvel::api {

std::optional<settings::RouteEndpoint> running_route_endpoint(DesktopApi& api) {
  auto route = require_running_route(api);
  if (!route) return std::nullopt;
  auto endpoint = settings::route_endpoint(*route, api.backend().controller_endpoint(), api.route_generation.load());
  if (!endpoint) return std::nullopt;
  return std::move(*endpoint);
}

std::optional<json::Value> chrome_follow_state(DesktopApi& api) {
  std::optional<browser::ChromeFollowState> stored;
  {
    std::lock_guard lock(api.chrome.follow_mutex);
    stored = api.chrome.follow;
  }
  if (!stored) return std::nullopt;
  std::optional<settings::RouteEndpoint> current = running_route_endpoint(api);
  if (!current || !(*current == stored->endpoint)) return std::nullopt;
  return std::move(stored->result);
}

std::expected<void, settings::AppError> start_chrome_icon_endpoint(DesktopApi& api) {
  std::lock_guard lock(api.chrome_icon_mutex);
  if (api.chrome_icon_server) return {};
  // Held weakly: a running endpoint does not keep the application alive.
  std::weak_ptr<DesktopApi> weak = api.weak_from_this();
  auto started = browser::ChromeIconServer::start([weak]() -> json::Value {
    std::shared_ptr<DesktopApi> alive = weak.lock();
    return alive ? answer_chrome_icon_query(*alive) : json::Value();
  });
  if (!started) return std::unexpected(started.error());
  api.chrome_icon_server = std::move(*started);
  return {};
}

void stop_chrome_icon_endpoint(DesktopApi& api) {
  std::unique_ptr<browser::ChromeIconServer> server;
  {
    std::lock_guard lock(api.chrome_icon_mutex);
    server = std::move(api.chrome_icon_server);
  }
  if (server) server->stop();
}

json::Value answer_chrome_icon_query(DesktopApi& api) {
  std::lock_guard state(api.app_state_lock);
  {
    std::lock_guard lock(api.busy_action_mutex);
    if (!api.busy_action.empty()) return json::Value();
  }
  core::Backend& backend = api.backend();
  if (!backend.core_running()) return json::Value();
  if (!backend.captures_all()) {
    auto proxy = backend.check_system_proxy();
    if (!proxy || proxy->empty()) return json::Value();
  }
  auto route = require_running_route(api);
  if (!route) return json::Value();
  const json::Value* name = route->get("name");
  const json::Value* port = route->get("port");
  json::Object reply{{"route", name != nullptr ? *name : json::Value()},
                     {"port", port != nullptr ? *port : json::Value()},
                     {"generation", json::Value::u64(api.route_generation.load())}};
  const DesktopApiEnvironment& environment = api.environment();
  std::optional<json::Value> follow =
      environment.chrome_follow_state ? environment.chrome_follow_state(api) : chrome_follow_state(api);
  if (follow) {
    const json::Value* country = follow->get("exit_country");
    double expires_at = number_value(follow->get("expires_at")).value_or(0);
    if (country != nullptr && country->truthy() && expires_at > api.wall_clock()) reply.push_back("country", *country);
  }
  return json::Value(std::move(reply));
}

std::expected<void, settings::AppError> retry_pending_chrome_shortcut(DesktopApi& api, bool force) {
  // The shortcut lock serialises the refreshes and the binding actions; the state lock is
  // not held across a bind that may wait seconds for the desktop user's worker.
  std::lock_guard shortcut(browser::chrome_shortcut_lock());
  json::Value previous;
  {
    std::lock_guard lock(api.chrome.shortcut_mutex);
    previous = api.chrome.shortcut;
  }
  auto refreshed = browser::refresh_chrome_shortcut(
      api, force, [&api](const std::string& source) { return bind_chrome_shortcut_with_launcher(api, source); });
  if (!refreshed) return std::unexpected(refreshed.error());
  // The binding is shown as it stands before its endpoint starts, so a bound icon whose
  // endpoint fails still reads as bound and can be unbound.
  {
    std::lock_guard state(api.app_state_lock);
    std::lock_guard lock(api.chrome.shortcut_mutex);
    api.chrome.shortcut = refreshed->state;
  }
  std::expected<void, settings::AppError> endpoint;
  if (refreshed->endpoint_wanted) {
    endpoint = start_chrome_icon_endpoint(api);
  } else {
    stop_chrome_icon_endpoint(api);
  }
  if (!(refreshed->state == previous)) api.notify_changed();
  return endpoint;
}

std::expected<json::Value, settings::AppError> bind_chrome_shortcut_with_launcher(DesktopApi& api,
                                                                                  const std::string& source) {
  std::lock_guard shortcut(browser::chrome_shortcut_lock());
  if (auto started = start_chrome_icon_endpoint(api); !started) return std::unexpected(started.error());
  return browser::bind_chrome_shortcut(source);
}

}  // namespace tarvel::api
