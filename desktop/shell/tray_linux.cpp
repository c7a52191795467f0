/*
 * Puts an icon in the desktop's tray over D-Bus and mirrors a GTK menu to the tray host through
 * libdbusmenu. build_tray creates a GtkTrayView, whose build reads the image, finds a watcher with
 * a host, exports the menu, publishes the item object, takes a bus name and registers it, in that
 * order. Afterwards the host reads properties and calls methods on the item, while menu clicks
 * reach the caller through on_menu_. The setters may come from other threads; on_main_waiting
 * carries their work to the main thread, where the widgets and the tooltip are touched.
 */
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <system_error>

#include "desktop/settings/app_dir.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/tray.h"

namespace tarvel::shell {

namespace {

// Keys under which a menu widget carries its id and the number of its "activate" handler, so
// callbacks and lookups need nothing but the widget.
constexpr const char* kIdKey = "tarvel-id";
constexpr const char* kHandlerKey = "tarvel-handler";

// Runs `work` on the main thread and waits for it; none at once when the loop has ended,
// so a refresh at quit never hangs.
template <typename F>
auto on_main_waiting(F work) -> std::optional<decltype(work())> {
  // Queuing the work and waiting for it on the main thread would block the very loop that has to
  // run it, so it runs directly. From other threads the wait is bounded at five seconds.
  if (on_main_thread()) return work();
  return call_on_loop(main_loop(), std::move(work), std::chrono::seconds(5));
}

// Both the bus name and the interface name of the watcher in the calls below.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
// The menu server publishes at this path and the item's Menu property names it; a host finds the
// menu only while the two agree.
constexpr const char* kMenuPath = "/MenuBar";
// on_property has to answer each property with the type declared here. A name it does not test for
// falls through to an empty string, which suits only the "s" entries.
constexpr const char* kItemXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Consumes the error: the message is copied before the free, so the caller must not touch
// `failure` afterwards. Null gives an empty text.
std::string take_error(GError* failure) {
  std::string text = failure != nullptr ? failure->message : "";
  if (failure != nullptr) g_error_free(failure);
  return text;
}

// The unique name of the watcher's owner, or an error when none owns it or no host has
// registered with it.
std::expected<std::string, std::string> watcher_owner(GDBusConnection* bus) {
  // Three blocking calls follow, each limited to 5000 ms: is the name owned, by whom, and does
  // that owner report a host. Asking the first question separately gives an absent watcher its own
  // message instead of a bus error.
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcherName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
  if (reply == nullptr) return std::unexpected("无法查询系统托盘：" + take_error(failure));
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return std::unexpected(std::string("没有可显示托盘图标的系统托盘（org.kde.StatusNotifierWatcher）"));
  reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "GetNameOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"),
                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
  if (reply == nullptr) return std::unexpected("无法查询系统托盘：" + take_error(failure));
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  // "&s" lends a pointer into the reply, so the name is copied before the reply is released.
  std::string name = owner;
  g_variant_unref(reply);
  // A watcher alone draws nothing: without a registered host the icon would be nowhere, and
  // closing the window would hide it to nothing.
  reply = g_dbus_connection_call_sync(bus, name.c_str(), "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                                      "Get", g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                                      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
  if (reply == nullptr) return std::unexpected("无法查询系统托盘：" + take_error(failure));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // A value of another type counts as no host; the boolean is read only once its type is known.
  const bool hosted = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (!hosted) {
    return std::unexpected(std::string("没有可显示托盘图标的系统托盘（org.kde.StatusNotifierWatcher 没有已登记的宿主）"));
  }
  return name;
}

// The image as the item's pixmap: width, height and ARGB32 pixels in network byte order.
std::expected<GVariant*, std::string> icon_pixmaps(const std::filesystem::path& icon) {
  GError* failure = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(icon.c_str(), &failure);
  if (loaded == nullptr) return std::unexpected("无法读取托盘图标 " + icon.string() + "：" + take_error(failure));
  // Either branch gives `image` a reference of its own, so `loaded` can be released right after.
  // An image without alpha gains an opaque channel, which lets the loop below rely on four bytes a
  // pixel.
  GdkPixbuf* image = gdk_pixbuf_get_has_alpha(loaded) ? g_object_ref(loaded) : gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  const int width = gdk_pixbuf_get_width(image);
  const int height = gdk_pixbuf_get_height(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  std::vector<guchar> argb;
  argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    // Rows may be padded, so each begins at a multiple of the stride, not of width * 4.
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guchar* rgba = row + static_cast<std::ptrdiff_t>(x) * 4;
      // GdkPixbuf stores red, green, blue, alpha, and the tray wants alpha first: 11 22 33 ff
      // becomes ff 11 22 33. Writing single bytes keeps the order the same on any CPU.
      argb.insert(argb.end(), {rgba[3], rgba[0], rgba[1], rgba[2]});
    }
  }
  g_object_unref(image);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(&list, "(ii@ay)", width, height,
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  // Sinking the floating reference makes the caller an owner, so the value can be handed out on
  // many property reads.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

// Returns a floating value that its first taker owns, so each use needs a new one.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Has to be owned by a shared_ptr, since the setters use shared_from_this to keep the view alive
// while their work waits for the main thread. build must succeed before any setter is called: they
// use the menu and the bus connection without a null check.
class GtkTrayView final : public TrayView, public std::enable_shared_from_this<GtkTrayView> {
 public:
  GtkTrayView(std::function<void(std::string)> on_menu, std::function<void()> on_activate)
      : on_menu_(std::move(on_menu)), on_activate_(std::move(on_activate)) {}

  // Only a build that failed part-way ends a view; a built one lives as long as the process.
  ~GtkTrayView() override {
    // Watch and object go first because their callbacks hold this view as a plain pointer; the
    // connection goes last because the steps before it still use it. Each step has its own guard,
    // so a build that stopped early undoes just what it reached.
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
    if (named_) {
      g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "ReleaseName", g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                             nullptr, nullptr, nullptr);
    }
    if (menu_server_ != nullptr) g_object_unref(menu_server_);
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    if (pixmaps_ != nullptr) g_variant_unref(pixmaps_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // Returns at the first failure and leaves what it has made in the fields, for the destructor to
  // release. Icon and watcher are checked before any widget is created.
  std::expected<void, std::string> build(const std::filesystem::path& icon) {
    auto pixmaps = icon_pixmaps(icon);
    if (!pixmaps) return std::unexpected(pixmaps.error());
    pixmaps_ = *pixmaps;
    GError* failure = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    if (bus_ == nullptr) return std::unexpected("无法连接会话总线：" + take_error(failure));
    auto owner = watcher_owner(bus_);
    if (!owner) return std::unexpected(owner.error());

    menu_ = gtk_menu_new();
    // These ids are what on_menu_ receives and what set_check and has_check_item look up, so
    // callers depend on their spelling. The last argument makes a check item.
    add_item("show", "打开 Tarvel", false);
    add_item("routes", "查看链路与出口", false);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    add_item("system_proxy", "系统代理", true);
    switch_item_ = gtk_menu_item_new_with_label("切换链路");
    routes_menu_ = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(switch_item_), routes_menu_);
    // Stays greyed out until set_routes_enabled turns it on; its submenu starts empty.
    gtk_widget_set_sensitive(switch_item_, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), switch_item_);
    add_item("tun", "TUN 模式", true);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    add_item("restart", "重启", false);
    add_item("quit", "退出", false);
    gtk_widget_show_all(menu_);
    // The host draws the menu from this export; the GTK menu itself only pops up when a
    // host asks the item for its context menu.
    menu_server_ = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(menu_server_, dbusmenu_gtk_parse_menu_structure(menu_));
    mark_switch_as_submenu();

    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&GtkTrayView::on_method, &GtkTrayView::on_property, nullptr, {}};
    // Published before the name is requested and registered, so a host that learns of the item
    // finds an object behind it. Calls to it are dispatched on this thread's main context and wait
    // until the loop runs again.
    object_ = g_dbus_connection_register_object(bus_, kItemPath, info->interfaces[0], &vtable, this, nullptr, &failure);
    g_dbus_node_info_unref(info);
    if (object_ == 0) return std::unexpected("无法发布托盘图标：" + take_error(failure));
    // The pid keeps the names of two running processes apart: process 4242 asks for
    // org.kde.StatusNotifierItem-4242-1.
    name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", static_cast<long>(getpid()));
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name_.c_str(), 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
    if (reply == nullptr) return std::unexpected("无法发布托盘图标：" + take_error(failure));
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1 /* primary owner */) return std::unexpected("无法发布托盘图标：总线名 " + name_ + " 已被占用");
    // Set only after the bus has granted the name, so the destructor never releases one it did not
    // get.
    named_ = true;
    reply = g_dbus_connection_call_sync(bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                                        "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
    if (reply == nullptr) return std::unexpected("系统托盘拒绝了托盘图标：" + take_error(failure));
    g_variant_unref(reply);
    // The watch below starts by reporting the present owner; remembering it here keeps on_watcher
    // from registering the item twice.
    registered_with_ = *owner;
    // A tray host that starts again (a desktop shell restarted) knows nothing of the item
    // until it registers once more.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &GtkTrayView::on_watcher, &GtkTrayView::on_watcher_gone, this, nullptr);
    return {};
  }

  void set_tooltip(const std::string& text) override {
    on_main_waiting([self = shared_from_this(), text] {
      // The signals carry no text. They make the host read Title and ToolTip again, both of which
      // come from tooltip_, so the field must change before they are sent.
      self->tooltip_ = text;
      for (const char* signal : {"NewTitle", "NewToolTip"}) {
        g_dbus_connection_emit_signal(self->bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal, nullptr,
                                      nullptr);
      }
      return true;
    });
  }

  void set_check(std::string_view id, bool checked) override {
    on_main_waiting([self = shared_from_this(), id = std::string(id), checked] {
      // An unknown id is passed over without an error, and set_active leaves an item without a
      // check mark alone.
      if (GtkWidget* item = self->find(id)) self->set_active(item, checked);
      return true;
    });
  }

  // Ids come in menu order, the order in which set_route_checks pairs its flags. An empty list
  // means there are no routes; the error means the main thread gave no answer.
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
      // Pairs by position up to the shorter side: with three items and two flags, the third item
      // keeps its mark.
      for (std::size_t i = 0; i < items.size() && i < checked.size(); ++i) self->set_active(items[i], checked[i]);
      return true;
    });
    if (!done) return std::unexpected(std::string("托盘菜单没有响应"));
    return {};
  }

  std::expected<void, std::string> replace_route_items(const std::vector<TrayRouteEntry>& entries) override {
    auto done = on_main_waiting([self = shared_from_this(), entries] {
      // route_items returns a list of its own, so the submenu can shrink while it is walked.
      for (GtkWidget* item : self->route_items()) gtk_container_remove(GTK_CONTAINER(self->routes_menu_), item);
      for (const TrayRouteEntry& entry : entries) {
        GtkWidget* item = self->make_item(entry.id, entry.label, true);
        self->set_active(item, entry.checked);
        gtk_menu_shell_append(GTK_MENU_SHELL(self->routes_menu_), item);
        // The gtk_widget_show_all in build covered only the items of that time, so a later one has
        // to be shown by itself.
        gtk_widget_show(item);
      }
      // With no entries the submenu is empty again, the case in which the export would not call it
      // a submenu.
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
    // No answer in time reads the same as no such item.
    return found.value_or(false);
  }

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<GtkTrayView*>(data);
    // Both activations open the window: hosts give the primary one to a left click, some
    // the secondary one to a middle click.
    if (g_strcmp0(method, "Activate") == 0 || g_strcmp0(method, "SecondaryActivate") == 0) {
      if (self->on_activate_) self->on_activate_();
    } else if (g_strcmp0(method, "ContextMenu") == 0) {
      gint32 x = 0;
      gint32 y = 0;
      g_variant_get(args, "(ii)", &x, &y);
      self->pop_up_menu(x, y);
    }
    // Reached for every method, also for Scroll, which has no action here: a call without a reply
    // would leave the host waiting for its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer data) {
    auto* self = static_cast<GtkTrayView*>(data);
    std::string_view property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string("tarvel");
    if (property == "Title") return g_variant_new_string(self->tooltip_.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    // The bus layer takes over the reference it is given, so a new one is handed out and the view
    // keeps its own. This test has to stand before the suffix test, which matches the same name
    // and would return an empty array.
    if (property == "IconPixmap") return g_variant_ref(self->pixmaps_);
    if (property.ends_with("Pixmap")) return no_pixmaps();
    if (property == "ToolTip") {
      // The fields are icon name, icon images, title and body; the text goes into the title.
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), self->tooltip_.c_str(), "");
    }
    // False tells the host that a primary click is an activation, so it is sent as Activate
    // instead of opening the menu.
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon names: the pixmap is the icon
  }

  static void on_watcher(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<GtkTrayView*>(data);
    // `owner` is a unique bus name, so a restarted watcher comes with a new one, say :1.90 after
    // :1.42, and is sent the item again. That call does not wait for its reply, since this runs on
    // the main loop.
    if (self->registered_with_ == owner) return;
    self->registered_with_ = owner;
    g_dbus_connection_call(self->bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", self->name_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  }

  static void on_watcher_gone(GDBusConnection*, const gchar*, gpointer data) {
    // With the owner forgotten, whichever watcher appears next is registered with.
    static_cast<GtkTrayView*>(data)->registered_with_.clear();
  }

  // At the place the host gives, or at the pointer when it gives none. The menu takes its
  // pointer grab from a button event, so a click outside closes it; a call from the bus
  // has none, so it gets one of its own.
  void pop_up_menu(int x, int y) {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    // Without a pointer device no menu opens, but on_method still answers the host.
    if (pointer == nullptr) return;
    if (x == 0 && y == 0) gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkWindow* root = gdk_get_default_root_window();
    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    // The event owns a reference to its window and gdk_event_free drops it; without the extra one
    // taken here, each popup would cost the root window a reference.
    press->button.window = GDK_WINDOW(g_object_ref(root));
    press->button.button = 3;
    press->button.time = gtk_get_current_event_time();
    press->button.x_root = x;
    press->button.y_root = y;
    gdk_event_set_device(press, pointer);
    // With north-west on both sides, the menu's top left corner lands on this one-pixel rectangle.
    GdkRectangle place{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu_), root, &place, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, press);
    gdk_event_free(press);
  }

  // The menu export names an item a submenu only once it has children; "切换链路" is one
  // even while it is empty.
  void mark_switch_as_submenu() {
    // The lookup finds only widgets the parser has already seen, so build calls this after parsing
    // the menu, not before.
    if (DbusmenuMenuitem* exported = dbusmenu_gtk_parse_get_cached_item(switch_item_)) {
      dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                     DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    }
  }

  // Returns a copy, which stays valid when a click leads to the route items being replaced. A
  // widget without an id gives an empty string.
  static std::string id_of(GtkWidget* item) {
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    return id != nullptr ? id : "";
  }

  // The list nodes are freed here, but the widgets still belong to the submenu: the pointers hold
  // only until the items are next replaced.
  std::vector<GtkWidget*> route_items() {
    std::vector<GtkWidget*> items;
    GList* children = gtk_container_get_children(GTK_CONTAINER(routes_menu_));
    for (GList* c = children; c != nullptr; c = c->next) items.push_back(GTK_WIDGET(c->data));
    g_list_free(children);
    return items;
  }

  // Fixed items come first, so a route with the id "tun" would be hidden behind the fixed one.
  // Routes are searched in the live submenu, which leaves no stale pointers after a replacement.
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
    // GTK emits "activate" when the mark changes, which would reach on_menu_ as if the user had
    // clicked. Each block needs its unblock, or later clicks on the item would go unheard.
    if (handler != 0) g_signal_handler_block(item, handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked ? TRUE : FALSE);
    if (handler != 0) g_signal_handler_unblock(item, handler);
  }

  // The widget owns a duplicate of the id and frees it at its end. The handler is already
  // connected on return, so a first mark has to go through set_active too.
  GtkWidget* make_item(const std::string& id, const std::string& label, bool check) {
    GtkWidget* item = check ? gtk_check_menu_item_new_with_label(label.c_str()) : gtk_menu_item_new_with_label(label.c_str());
    g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(id.c_str()), g_free);
    gulong handler = g_signal_connect(item, "activate", G_CALLBACK(&GtkTrayView::on_activate), this);
    g_object_set_data(G_OBJECT(item), kHandlerKey, GSIZE_TO_POINTER(handler));
    return item;
  }

  // Appends to the top menu, so the order of calls in build is the order of the rows.
  GtkWidget* add_item(const std::string& id, const char* label, bool check) {
    GtkWidget* item = make_item(id, label, check);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    items_[id] = item;
    return item;
  }

  // Serves fixed and route items alike; the id stored on the widget tells them apart.
  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkTrayView*>(data);
    if (self->on_menu_) self->on_menu_(id_of(GTK_WIDGET(item)));
  }

  std::function<void(std::string)> on_menu_;
  std::function<void()> on_activate_;
  GDBusConnection* bus_ = nullptr;
  GVariant* pixmaps_ = nullptr;
  DbusmenuServer* menu_server_ = nullptr;
  // Zero in these two means nothing to undo, as GDBus gives no valid registration or watch the
  // number 0.
  guint object_ = 0;
  guint watch_ = 0;
  bool named_ = false;
  std::string name_;
  // Unique name of the watcher last sent the item, empty while none is on the bus.
  std::string registered_with_;
  std::string tooltip_ = "Tarvel · 已停止";
  GtkWidget* menu_ = nullptr;
  GtkWidget* switch_item_ = nullptr;
  GtkWidget* routes_menu_ = nullptr;
  // Holds the fixed items only; route items come and go and are looked up in the submenu.
  std::map<std::string, GtkWidget*> items_;
};

}  // namespace

std::filesystem::path tray_icon_path() { return settings::app_dir() / "icons" / "icon.png"; }

std::expected<std::shared_ptr<TrayView>, std::string> build_tray(const std::filesystem::path& icon,
                                                                 std::function<void(std::string id)> on_menu,
                                                                 std::function<void()> on_activate) {
  std::error_code ec;
  // The error_code form turns a path that cannot be examined into this error instead of an
  // exception.
  if (!std::filesystem::is_regular_file(icon, ec)) return std::unexpected("没有托盘图标：" + icon.string());
  auto view = std::make_shared<GtkTrayView>(std::move(on_menu), std::move(on_activate));
  // On failure `view` is the last owner, so returning runs the destructor, which undoes the
  // partial build.
  if (auto built = view->build(icon); !built) return std::unexpected(built.error());
  return view;
}

}  // namespace tarvel::shell
