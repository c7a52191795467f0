/*
 * Connects the browser check to the application's state object. ApiNeighbours supplies what the
 * check needs from outside: the route, its generation, change notices, opening a page and the exit
 * lookup. Both entry points build one on the stack and pass it along with the check context kept
 * in the state object; one returns the outcome directly, the other sends it through the report
 * wrapper.
 */
#include "desktop/api/browser/browser_check_task.h"

#include <memory>

#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/browser/shell_open.h"
#include "desktop/checks/browser_check_state.h"
#include "desktop/checks/exit/exit_lookups.h"
#include "desktop/clients/check_route.h"

namespace tarvel::api {

using settings::AppError;

namespace {

class ApiNeighbours final : public checks::BrowserCheckNeighbours {
 public:
  explicit ApiNeighbours(DesktopApi& api) : api_(api) {}

  std::expected<checks::BrowserCheckRoute, AppError> resolve_route(const json::Value& payload) override {
    // The route is resolved against the settings and core state of the moment, and only its port,
    // name and expected address are passed on.
    auto target = clients::resolve_check_route(*api_.current_settings(), api_.backend().core_running(), payload);
    if (!target) return std::unexpected(target.error());
    return checks::BrowserCheckRoute{target->port, target->name, target->expected};
  }
  std::uint64_t route_generation() override { return api_.route_generation.load(); }
  std::function<void()> change_notifier() override {
    // The callback may outlive the state object, so it holds a weak reference and does nothing
    // once the object is gone.
    return [weak = api_.weak_from_this()] {
      if (auto strong = weak.lock()) strong->notify_changed();
    };
  }
  std::expected<void, AppError> shell_open(const std::string& url) override { return browser::shell_open(url); }
  std::expected<json::Value, std::string> lookup_exit_geo(std::uint16_t port) override {
    return checks::lookup_exit_geo_default(checks::ProxyEndpoint{"127.0.0.1", port});
  }

 private:
  DesktopApi& api_;
};

}  // namespace

json::Value await_browser_report_slot(const ReportContext& context, DesktopApi& api, const json::Value& payload) {
  ApiNeighbours neighbours(api);
  return run_check_reported(context, "browser", checks::await_browser_report(api.browser_check_context, neighbours, payload));
}

ActionHandlers::Result ActionHandlers::run_browser_check(DesktopApi& api, const json::Value& payload) {
  ApiNeighbours neighbours(api);
  return checks::run_browser_check(api.browser_check_context, neighbours, payload);
}

}  // namespace tarvel::api
