/*
 * Turns the settings document into route items for the tray, keeps the tray in step with the
 * backend, and maps a clicked item's id to an action. A route's name travels inside its id as
 * hexadecimal, so a click is decoded from the id alone and then compared with the current
 * settings. TrayRefresh remembers the last document and reading it applied and skips view writes
 * while they stay the same. Clicks only start actions; their outcome reaches the tray through a
 * later refresh.
 */
#include "desktop/shell/tray_menu.h"

#include "common/log/log.h"
#include "common/text/unicode.h"
#include "desktop/platform/registry_store.h"

namespace tarvel::shell {

namespace {

// A value that is not an object gives nullptr, so callers can look up a key without testing the
// type first.
const json::Value* member(const json::Value& value, std::string_view key) {
  return value.is_object() ? value.as_object().find(key) : nullptr;
}

const json::Array* routes_of(const json::Value& settings) {
  const json::Value* routes = member(settings, "routes");
  return routes != nullptr && routes->is_array() ? &routes->as_array() : nullptr;
}

}  // namespace

std::string tray_route_id(std::string_view name) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string id(kTrayRoutePrefix);
  // The byte must be unsigned: 0xe4 gives indexes 14 and 4, hence "e4", while a negative char
  // would index outside kHex.
  for (unsigned char c : name) {
    id += kHex[c >> 4];
    id += kHex[c & 0xf];
  }
  return id;
}

std::optional<std::string> decode_tray_route_id(std::string_view id) {
  // The bare prefix has 11 characters and passes this test, so it decodes to the empty name.
  if (id.size() <= 10 || !id.starts_with(kTrayRoutePrefix)) return std::nullopt;
  auto bytes = platform::bytes_from_hex(id.substr(kTrayRoutePrefix.size()));
  if (!bytes) return std::nullopt;
  std::string name(bytes->begin(), bytes->end());
  // Valid hexadecimal is not enough: "ff" yields a byte that can't occur in UTF-8.
  if (!text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string tray_route_label(std::string_view name) {
  std::string label;
  for (std::size_t at = 0; at < name.size();) {
    text::CodePoint point = text::decode_utf8(name, at);
    // Working on code points rather than bytes turns U+0085, two bytes in UTF-8, into a single
    // space.
    bool control = point.value <= 0x1f || (point.value >= 0x7f && point.value <= 0x9f);
    if (control) {
      label += ' ';
    } else {
      label.append(name.substr(at, point.length));
    }
    at += point.length;
  }
  return label;
}

std::optional<std::size_t> system_proxy_route_position(const json::Value& settings) {
  const json::Array* routes = routes_of(settings);
  const json::Value* wanted = member(settings, "system_proxy_route");
  if (routes == nullptr || wanted == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < routes->size(); ++i) {
    const json::Value* name = member((*routes)[i], "name");
    // Compares JSON values of whatever type, so a numeric name can match here although
    // tray_route_entries drops it.
    if (name != nullptr && *name == *wanted) return i;
  }
  return std::nullopt;
}

std::vector<TrayRouteEntry> tray_route_entries(const json::Value& settings) {
  std::vector<TrayRouteEntry> entries;
  const json::Array* routes = routes_of(settings);
  if (routes == nullptr) return entries;
  std::optional<std::size_t> current = system_proxy_route_position(settings);
  for (std::size_t i = 0; i < routes->size(); ++i) {
    const json::Value* name = member((*routes)[i], "name");
    if (name == nullptr || !name->is_string()) continue;
    // i counts elements of routes, not entries, because skipped elements still take a position.
    // With [3, a, b, b] and "b" wanted, current is 2 and the second entry is checked.
    entries.push_back({tray_route_id(name->as_string()), tray_route_label(name->as_string()), current == i});
  }
  return entries;
}

TrayRefresh::TrayRefresh(std::shared_ptr<TrayView> view, std::shared_ptr<Backend> backend,
                         std::shared_ptr<std::atomic<bool>> exiting)
    : view_(std::move(view)), backend_(std::move(backend)), exiting_(std::move(exiting)) {}

std::expected<void, std::string> TrayRefresh::refresh_routes() {
  SharedSettings shared = backend_->shared_settings();
  // Compares pointers, not content. Holding document_ keeps the old document alive, so a new one
  // can't reuse its address; built_ covers a first call where both pointers are null.
  if (!built_ || shared.settings != document_) {
    static const json::Value kEmpty;
    const json::Value& document = shared.settings ? *shared.settings : kEmpty;
    std::vector<TrayRouteEntry> entries = tray_route_entries(document);
    auto ids = view_->route_item_ids();
    if (!ids) return std::unexpected(ids.error());
    bool same = ids->size() == entries.size();
    for (std::size_t i = 0; same && i < entries.size(); ++i) same = (*ids)[i] == entries[i].id;
    // Ids encode the whole name, so equal ids in equal order mean equal labels and only the marks
    // can differ.
    if (same) {
      std::vector<bool> checks;
      for (const TrayRouteEntry& e : entries) checks.push_back(e.checked);
      if (auto set = view_->set_route_checks(checks); !set) return set;
    } else if (auto replaced = view_->replace_route_items(entries); !replaced) {
      return replaced;
    }
    // Remembered only after the view accepted the write; the early returns above leave the old
    // state, so the next refresh tries again.
    has_routes_ = !entries.empty();
    document_ = shared.settings;
    built_ = true;
  }
  bool enabled = has_routes_ && !shared.action_running;
  if (enabled != enabled_) {
    if (auto set = view_->set_routes_enabled(enabled); !set) return set;
    enabled_ = enabled;
  }
  return {};
}

bool TrayRefresh::refresh_tray() {
  if (exiting_ && exiting_->load()) return false;
  if (view_) {
    // Runs before the unchanged-reading return below, so a new document reaches the submenu even
    // when the mode stays the same. A failure is logged and the rest goes on.
    if (auto routes = refresh_routes(); !routes) log::warning("tarvel_lib::shell", "无法刷新托盘链路：" + routes.error());
  }
  RunningMode reading = backend_->refresh_restart_registration();
  if (last_ && *last_ == reading) return false;
  const bool changed = last_.has_value();
  last_ = reading;
  if (view_) {
    view_->set_tooltip(std::string("Tarvel · ") + (reading.core_running ? "运行中" : "已停止"));
    // An unknown system proxy state leaves the mark as it was.
    if (reading.system_proxy) view_->set_check("system_proxy", *reading.system_proxy);
    view_->set_check("tun", reading.tun);
  }
  return changed;
}

void on_tray_menu(std::string_view id, const TrayMenuContext& context) {
  if (id.size() > 10 && id.starts_with(kTrayRoutePrefix)) {
    // An id that doesn't decode falls through to the last branch below and shows the window.
    if (std::optional<std::string> name = decode_tray_route_id(id)) {
      SharedSettings shared = context.backend->shared_settings();
      bool current = false;
      if (shared.settings) {
        if (auto position = system_proxy_route_position(*shared.settings)) {
          const json::Value* route_name = member((*routes_of(*shared.settings))[*position], "name");
          current = route_name != nullptr && route_name->is_string() && route_name->as_string() == *name;
        }
      }
      // The toolkit toggled the mark on the click; the truth comes with the next refresh.
      if (!context.view || !context.view->has_check_item(id)) return;
      context.view->set_check(id, current);
      // A click on the current route, or during a running action, only sets the mark back.
      if (!current && !shared.action_running) {
        context.start_action("switch_route", json::Value(json::Object{{"name", json::Value(*name)}}));
      }
      return;
    }
  }
  if (id == "system_proxy" || id == "tun") {
    context.start_action("tray_mode", json::Value(json::Object{{"mode", json::Value(id)}}));
  } else if (id == "quit") {
    context.start_action("quit", json::Value());
  } else if (id == "restart") {
    context.start_action("restart", json::Value(json::Object{{"enable_proxy", json::Value(true)}}));
  } else {
    if (context.show_main_window) context.show_main_window();
    if (id == "routes" && context.emit) context.emit("tarvel-routes", json::Value());
  }
}

std::optional<std::string> tray_failure_text(const json::Value& reply) {
  const json::Value* ok = member(reply, "ok");
  // Only a boolean false counts as failure; a missing ok or a 0 gives no text.
  if (ok == nullptr || !ok->is_bool() || ok->as_bool()) return std::nullopt;
  const json::Value* error = member(reply, "error");
  return error != nullptr && error->is_string() ? error->as_string() : std::string("操作失败");
}

}  // namespace tarvel::shell
