// The tray's menu as the application sees it: the route items of the "切换链路" submenu,
// the refresh that keeps tooltip, check marks and submenu in step with the core, and what
// a click does. The toolkit's icon and menu sit behind TrayView.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/shell/backend.h"

namespace tarvel::shell {

inline constexpr std::string_view kTrayRoutePrefix = "tray-route-";

struct TrayRouteEntry {
  std::string id;
  std::string label;
  bool checked = false;
  friend bool operator==(const TrayRouteEntry&, const TrayRouteEntry&) = default;
};

// "tray-route-" and the name's UTF-8 bytes in lower-case hexadecimal.
std::string tray_route_id(std::string_view name);
// The route name of an id, when the rest decodes as hexadecimal into UTF-8.
std::optional<std::string> decode_tray_route_id(std::string_view id);
// The name with each control character (U+0000-U+001F, U+007F-U+009F) as one space.
std::string tray_route_label(std::string_view name);
// The position in `routes` of the first element whose name equals system_proxy_route.
std::optional<std::size_t> system_proxy_route_position(const json::Value& settings);
// One entry per element of `routes` that is an object with a text name, in order.
std::vector<TrayRouteEntry> tray_route_entries(const json::Value& settings);

// The toolkit's tray. Route items are the submenu's check items, in order.
class TrayView {
 public:
  virtual ~TrayView() = default;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_check(std::string_view id, bool checked) = 0;  // toggled handlers held back
  virtual std::expected<std::vector<std::string>, std::string> route_item_ids() = 0;
  virtual std::expected<void, std::string> set_route_checks(const std::vector<bool>& checked) = 0;
  virtual std::expected<void, std::string> replace_route_items(const std::vector<TrayRouteEntry>& entries) = 0;
  virtual std::expected<void, std::string> set_routes_enabled(bool enabled) = 0;
  // Whether the menu holds a check item with this id.
  virtual bool has_check_item(std::string_view id) = 0;
};

// The refresh callback's state: owned by the callback, one call at a time.
class TrayRefresh {
 public:
  // `view` is none when the tray could not be built; the reading is still followed.
  TrayRefresh(std::shared_ptr<TrayView> view, std::shared_ptr<Backend> backend,
              std::shared_ptr<std::atomic<bool>> exiting);
  // True when the reading changed since the last call (never on the first one).
  bool refresh_tray();

 private:
  std::expected<void, std::string> refresh_routes();

  std::shared_ptr<TrayView> view_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<std::atomic<bool>> exiting_;
  std::shared_ptr<const json::Value> document_;
  bool built_ = false;
  bool has_routes_ = false;
  bool enabled_ = false;
  std::optional<RunningMode> last_;
};

// What a click may do besides calling actions.
struct TrayMenuContext {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<TrayView> view;
  std::function<void()> show_main_window;
  std::function<void(std::string_view name, const json::Value& detail)> emit;
  // Runs the action on a thread of its own and reports a failed reply.
  std::function<void(std::string action, json::Value payload)> start_action;
};

// On the main thread, for the clicked item's id; never waits for an action.
void on_tray_menu(std::string_view id, const TrayMenuContext& context);

// The box text of a failed tray action's reply, or none when it did not fail.
std::optional<std::string> tray_failure_text(const json::Value& reply);

}  // namespace tarvel::shell
