#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-gtk/parser.h>

#include <chrono>
#include <future>
#include <map>
#include <system_error>

#include "desktop/settings/app_dir.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/tray.h"

namespace tarvel::shell {

namespace {

constexpr const char* kIdKey = "tarvel-id";
constexpr const char* kHandlerKey = "tarvel-handler";

// Runs `work` on the main thread and waits for it; none when the loop does not answer
// (it has ended), so a refresh at quit never hangs.
template <typename F>
auto on_main_waiting(F work) -> std::optional<decltype(work())> {
  using Result = decltype(work());
  if (on_main_thread()) return work();
  auto answer = std::make_shared<std::promise<Result>>();
  auto result = answer->get_future();
  run_on_main([answer, work = std::move(work)]() mutable { answer->set_value(work()); });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

bool watcher_has_owner(std::string& error) {
  GError* failure = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
  if (bus == nullptr) {
    error = std::string("无法连接会话总线：") + (failure != nullptr ? failure->message : "");
    if (failure != nullptr) g_error_free(failure);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
  g_object_unref(bus);
  if (reply == nullptr) {
    error = std::string("无法查询系统托盘：") + (failure != nullptr ? failure->message : "");
    if (failure != nullptr) g_error_free(failure);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) error = "没有可显示托盘图标的系统托盘（org.kde.StatusNotifierWatcher）";
  return owned != FALSE;
}

class GtkTrayView final : public TrayView, public std::enable_shared_from_this<GtkTrayView> {
 public:
  explicit GtkTrayView(std::function<void(std::string)> on_menu) : on_menu_(std::move(on_menu)) {}

  bool build(const std::filesystem::path& icon) {
    menu_ = gtk_menu_new();
    GtkWidget* show = add_item("show", "打开 Tarvel", false);
    add_item("routes", "查看链路与出口", false);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    add_item("system_proxy", "系统代理", true);
    switch_item_ = gtk_menu_item_new_with_label("切换链路");
    routes_menu_ = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(switch_item_), routes_menu_);
    gtk_widget_set_sensitive(switch_item_, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), switch_item_);
    add_item("tun", "TUN 模式", true);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    add_item("restart", "重启", false);
    add_item("quit", "退出", false);
    gtk_widget_show_all(menu_);

    indicator_ = app_indicator_new("tarvel", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    mark_switch_as_submenu();
    app_indicator_set_title(indicator_, "Tarvel · 已停止");
    // Status-notifier hosts cannot tell a left click from a right one: the host's
    // secondary activation is the way to open the window.
    app_indicator_set_secondary_activate_target(indicator_, show);
    return true;
  }

  void set_tooltip(const std::string& text) override {
    on_main_waiting([self = shared_from_this(), text] {
      app_indicator_set_title(self->indicator_, text.c_str());
      return true;
    });
  }

  void set_check(std::string_view id, bool checked) override {
    on_main_waiting([self = shared_from_this(), id = std::string(id), checked] {
      if (GtkWidget* item = self->find(id)) self->set_active(item, checked);
      return true;
    });
  }

  std::expected<std::vector<std::string>, std::string> route_item_ids() override {
    auto ids = on_main_waiting([self = shared_from_this()] {
      std::vector<std::string> found;
      for (GtkWidget* item : self->route_items()) found.push_back(id_of(item));
      return found;
    });
    if (!ids) return std::unexpected(std::string("托盘菜单没有响应"));
    return *ids;
  }

  std::expected<void, std::string> set_route_checks(const std::vector<bool>& checked) override {
    auto done = on_main_waiting([self = shared_from_this(), checked] {
      std::vector<GtkWidget*> items = self->route_items();
      for (std::size_t i = 0; i < items.size() && i < checked.size(); ++i) self->set_active(items[i], checked[i]);
      return true;
    });
    if (!done) return std::unexpected(std::string("托盘菜单没有响应"));
    return {};
  }

  std::expected<void, std::string> replace_route_items(const std::vector<TrayRouteEntry>& entries) override {
    auto done = on_main_waiting([self = shared_from_this(), entries] {
      for (GtkWidget* item : self->route_items()) gtk_container_remove(GTK_CONTAINER(self->routes_menu_), item);
      for (const TrayRouteEntry& entry : entries) {
        GtkWidget* item = self->make_item(entry.id, entry.label, true);
        self->set_active(item, entry.checked);
        gtk_menu_shell_append(GTK_MENU_SHELL(self->routes_menu_), item);
        gtk_widget_show(item);
      }
      self->mark_switch_as_submenu();
      return true;
    });
    if (!done) return std::unexpected(std::string("托盘菜单没有响应"));
    return {};
  }

  std::expected<void, std::string> set_routes_enabled(bool enabled) override {
    auto done = on_main_waiting([self = shared_from_this(), enabled] {
      gtk_widget_set_sensitive(self->switch_item_, enabled ? TRUE : FALSE);
      return true;
    });
    if (!done) return std::unexpected(std::string("托盘菜单没有响应"));
    return {};
  }

  bool has_check_item(std::string_view id) override {
    auto found = on_main_waiting([self = shared_from_this(), id = std::string(id)] {
      GtkWidget* item = self->find(id);
      return item != nullptr && GTK_IS_CHECK_MENU_ITEM(item);
    });
    return found.value_or(false);
  }

 private:
  // The menu export names an item a submenu only once it has children; "切换链路" is one
  // even while it is empty.
  void mark_switch_as_submenu() {
    if (DbusmenuMenuitem* exported = dbusmenu_gtk_parse_get_cached_item(switch_item_)) {
      dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                     DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    }
  }

  static std::string id_of(GtkWidget* item) {
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    return id != nullptr ? id : "";
  }

  std::vector<GtkWidget*> route_items() {
    std::vector<GtkWidget*> items;
    GList* children = gtk_container_get_children(GTK_CONTAINER(routes_menu_));
    for (GList* c = children; c != nullptr; c = c->next) items.push_back(GTK_WIDGET(c->data));
    g_list_free(children);
    return items;
  }

  GtkWidget* find(const std::string& id) {
    if (auto it = items_.find(id); it != items_.end()) return it->second;
    for (GtkWidget* item : route_items()) {
      if (id_of(item) == id) return item;
    }
    return nullptr;
  }

  // Sets the mark with the item's own handler held back, so it does not count as a click.
  void set_active(GtkWidget* item, bool checked) {
    if (!GTK_IS_CHECK_MENU_ITEM(item)) return;
    gulong handler = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), kHandlerKey));
    if (handler != 0) g_signal_handler_block(item, handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked ? TRUE : FALSE);
    if (handler != 0) g_signal_handler_unblock(item, handler);
  }

  GtkWidget* make_item(const std::string& id, const std::string& label, bool check) {
    GtkWidget* item = check ? gtk_check_menu_item_new_with_label(label.c_str()) : gtk_menu_item_new_with_label(label.c_str());
    g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(id.c_str()), g_free);
    gulong handler = g_signal_connect(item, "activate", G_CALLBACK(&GtkTrayView::on_activate), this);
    g_object_set_data(G_OBJECT(item), kHandlerKey, GSIZE_TO_POINTER(handler));
    return item;
  }

  GtkWidget* add_item(const std::string& id, const char* label, bool check) {
    GtkWidget* item = make_item(id, label, check);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    items_[id] = item;
    return item;
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkTrayView*>(data);
    if (self->on_menu_) self->on_menu_(id_of(GTK_WIDGET(item)));
  }

  std::function<void(std::string)> on_menu_;
  GtkWidget* menu_ = nullptr;
  GtkWidget* switch_item_ = nullptr;
  GtkWidget* routes_menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
};

}  // namespace

std::filesystem::path tray_icon_path() { return settings::app_dir() / "icons" / "icon.png"; }

std::expected<std::shared_ptr<TrayView>, std::string> build_tray(const std::filesystem::path& icon,
                                                                 std::function<void(std::string id)> on_menu) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(icon, ec)) return std::unexpected("没有托盘图标：" + icon.string());
  std::string error;
  if (!watcher_has_owner(error)) return std::unexpected(error);
  auto view = std::make_shared<GtkTrayView>(std::move(on_menu));
  view->build(icon);
  return view;
}

}  // namespace tarvel::shell
