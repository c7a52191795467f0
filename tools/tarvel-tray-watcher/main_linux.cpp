// A status-notifier watcher on the session bus, standing in for a desktop's tray host, with
// a small client of the registered item and its menu, driven from standard input and
// answering one JSON object a line.
//   tarvel-tray-watcher [--no-host]
// With --no-host it answers IsStatusNotifierHostRegistered false until a host registers, as
// a desktop without a tray host does. Prints {"registered": {"bus": B, "path": P}} for each item that registers. Commands, each
// addressed to the item registered last:
//   title      {"title": T}
//   menu       {"menu": [ITEM...]}, submenus shown (AboutToShow) first
//   click N    the menu event "clicked" on item N, then {"clicked": N}
//   item       {"item": {PROPERTY: VALUE...}}, every property of the item; a byte array
//              is shown as its length, other arrays and structures as lists
//   primary    the item's primary activation (a host's left click), then {"primary": true}
//   activate   the item's secondary activation, then {"activated": true}
//   context [X Y]  the item's own context menu asked for at X, Y (none: 0, 0, the host's
//              "at the pointer"), then {"context": true}
// Exits 1 when the watcher's name is taken.
#include <gio/gio.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/json/py_text.h"
#include "common/json/value.h"

namespace {

using tarvel::json::Array;
using tarvel::json::Object;
using tarvel::json::Value;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// GDBus checks each incoming call against this description before a handler runs, so on_method
// sees just the two methods with one string argument, and on_property just the three properties.
// Both handlers lean on that: whatever they don't test for by name is taken to be the remaining
// case. A method or property added here needs its own branch there.
constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)XML";

// Guards g_item, g_items and whole lines on standard output, which the main loop thread and the
// command thread share. It is not recursive, so print and print_error must be called with it
// released.
std::mutex g_mutex;
// Atomic because on_property reads it without taking g_mutex.
std::atomic<bool> g_host_registered{true};
std::optional<std::pair<std::string, std::string>> g_item;  // bus, path
// Bus name and path joined without a separator, in order of registration: ":1.42" and
// "/StatusNotifierItem" give ":1.42/StatusNotifierItem".
std::vector<std::string> g_items;
// Set once in main before the command thread starts, and so read without the lock.
GDBusConnection* g_bus = nullptr;

// The text is built first and then written with its line feed under the lock, so a registration
// reported by the main loop can't land in the middle of a command's answer. The flush lets a
// reader on a pipe see each line at once.
void print(const Value& value) {
  std::string line = tarvel::json::py_json_dumps(value, tarvel::json::PyJsonOptions{});
  std::lock_guard lock(g_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_error(const std::string& text) { print(Value(Object{{"error", Value(text)}})); }

// Runs on the main loop's thread, while commands run on another.
void on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  // "&s" borrows the string from the parameters, so it is not freed here.
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // An item names either its bus name or its object path (the caller then owns it).
    std::string name = service != nullptr ? service : "";
    // With sender ":1.42", the argument "/org/example/Item" gives bus ":1.42" and that path. The
    // argument "org.example.Item" is itself the bus name and gets the default path
    // "/StatusNotifierItem".
    std::string item_bus = name.starts_with('/') ? sender : name;
    std::string path = name.starts_with('/') ? name : "/StatusNotifierItem";
    {
      // This scope must close before the print below, which locks the same mutex and would
      // otherwise deadlock.
      std::lock_guard lock(g_mutex);
      g_item = {item_bus, path};
      g_items.push_back(item_bus + path);
    }
    // The reply goes out ahead of the signal on the same connection.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", kWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (item_bus + path).c_str()), nullptr);
    print(Value(Object{{"registered", Value(Object{{"bus", Value(item_bus)}, {"path", Value(path)}})}}));
    return;
  }
  // The remaining method is the host's registration. Its service name is not kept, only the fact
  // that a host came; this also ends the effect of --no-host.
  g_host_registered = true;
  g_dbus_method_invocation_return_value(invocation, nullptr);
  g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", kWatcherName, "StatusNotifierHostRegistered",
                                nullptr, nullptr);
}

// Returns a new value that GDBus takes over and releases.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(g_host_registered);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder items;
  // Giving the builder its type up front lets it end as a valid empty array when no item has
  // registered.
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  std::lock_guard lock(g_mutex);
  for (const std::string& item : g_items) g_variant_builder_add(&items, "s", item.c_str());
  return g_variant_builder_end(&items);
}

// A call to the last registered item; none (after an error line) when it fails.
GVariant* call_item(const char* path_override, const char* interface, const char* method, GVariant* parameters,
                    const char* reply_type) {
  std::optional<std::pair<std::string, std::string>> item;
  {
    // The item is copied so that the lock is not held during the call below, which may block for
    // up to ten seconds. A registration arriving meanwhile needs the lock, and changes the target
    // of the next call, not of this one.
    std::lock_guard lock(g_mutex);
    item = g_item;
  }
  if (!item) {
    // The parameters arrive as a floating reference that the bus call would normally consume. On
    // this early return nothing does, so it is sunk and released here.
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    print_error("no item registered");
    return nullptr;
  }
  GError* error = nullptr;
  // With a reply type given, a reply of another shape counts as a failed call, so callers can
  // unpack the result without checking it. Null accepts any reply. The call blocks just the
  // command thread; the main loop still answers an item that asks the watcher something in the
  // meantime.
  GVariant* reply = g_dbus_connection_call_sync(g_bus, item->first.c_str(),
                                                path_override != nullptr ? path_override : item->second.c_str(),
                                                interface, method, parameters,
                                                reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    print_error(error != nullptr ? error->message : "call failed");
    if (error != nullptr) g_error_free(error);
  }
  // The caller owns the reply and must unref it. On null the error line is already printed, so
  // callers return without printing another.
  return reply;
}

// The type passed must be a string type, since the value is read with g_variant_get_string. Each
// way of failing prints one error line, either in call_item or at the end here.
std::optional<std::string> item_property_text(const char* name, const char* type) {
  GVariant* reply = call_item(nullptr, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (reply == nullptr) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::optional<std::string> text;
  // The text is copied out before inner, which owns it, is released.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE(type))) text = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(reply);
  if (!text) print_error(std::string("property ") + name + " has another type");
  return text;
}

// One layout node (ia{sv}av) as an ITEM, dbusmenu's defaults filled in; submenu ids are
// collected so they can be shown first.
Value layout_item(GVariant* node, std::vector<int>* submenus) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The "@" formats hand over the properties and children as new references, both released at the
  // end.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  // These values stand when a property is absent or has an unexpected type. A node without
  // properties becomes an enabled "standard" item with an empty label and state -1.
  std::string label;
  std::string type = "standard";
  bool enabled = true;
  std::string toggle;
  gint32 state = -1;
  bool submenu = false;
  GVariantIter iter;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&iter, props);
  // The key is borrowed from props, but the value is a new reference in each round and is released
  // at the foot of the loop.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    std::string k = key;
    if (k == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) label = g_variant_get_string(value, nullptr);
    if (k == "type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) type = g_variant_get_string(value, nullptr);
    if (k == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) enabled = g_variant_get_boolean(value);
    if (k == "toggle-type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      toggle = g_variant_get_string(value, nullptr);
    }
    if (k == "toggle-state" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) state = g_variant_get_int32(value);
    if (k == "children-display" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      submenu = g_strcmp0(g_variant_get_string(value, nullptr), "submenu") == 0;
    }
    g_variant_unref(value);
  }
  Object item{{"id", Value(static_cast<std::int64_t>(id))}, {"label", Value(label)}, {"type", Value(type)},
              {"enabled", Value(enabled)}, {"toggle", Value(toggle)}, {"state", Value(static_cast<std::int64_t>(state))}};
  // Children are read only when the node declares itself a submenu. An ordinary item therefore has
  // no "submenu" member, while an empty submenu has an empty list.
  if (submenu) {
    // Pushed before the children are visited, so outer menus come first: submenu 5 inside submenu
    // 3 gives 3, 5, and AboutToShow reaches them in that order.
    if (submenus != nullptr) submenus->push_back(id);
    Array inner;
    GVariantIter child_iter;
    GVariant* child = nullptr;
    g_variant_iter_init(&child_iter, children);
    while (g_variant_iter_next(&child_iter, "v", &child)) {
      inner.push_back(layout_item(child, submenus));
      g_variant_unref(child);
    }
    item.set("submenu", Value(std::move(inner)));
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return Value(std::move(item));
}

// Asks for the tree below the root (id 0) to any depth (-1), with an empty name list meaning every
// property. The root node is dropped and its children become the top-level items.
std::optional<Array> menu_layout(const std::string& menu_path, std::vector<int>* submenus) {
  GVariant* reply = call_item(menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (reply == nullptr) return std::nullopt;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  Array items;
  // Member 2 of the (ia{sv}av) node is the array of children.
  GVariant* children = g_variant_get_child_value(root, 2);
  GVariantIter iter;
  GVariant* child = nullptr;
  g_variant_iter_init(&iter, children);
  while (g_variant_iter_next(&iter, "v", &child)) {
    items.push_back(layout_item(child, submenus));
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return items;
}

// The property must have the D-Bus object path type; a plain string that looks like a path is
// refused with an error line.
std::optional<std::string> menu_path() {
  GVariant* reply = call_item(nullptr, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
  if (reply == nullptr) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::optional<std::string> path;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)) path = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(reply);
  if (!path) print_error("the item has no menu");
  return path;
}

// Converts recursively, and the order of the tests matters: byte arrays and variants are
// containers too, so they must be handled before the general container branch.
Value variant_value(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    return Value(std::string(g_variant_get_string(value, nullptr)));
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return Value(g_variant_get_boolean(value) != FALSE);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
    return Value(static_cast<std::int64_t>(g_variant_get_int32(value)));
  }
  // Keeps pixel data short. An icon entry of width 22, height 22 and 22 * 22 * 4 bytes is shown as
  // [22, 22, 1936].
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
    return Value(static_cast<std::int64_t>(g_variant_n_children(value)));
  }
  // Unwrapped, so that the value stands by itself and not as a list of one.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    Value result = variant_value(inner);
    g_variant_unref(inner);
    return result;
  }
  // A dictionary also ends up here and becomes a list of [key, value] pairs.
  if (g_variant_is_container(value)) {
    Array items;
    for (gsize i = 0; i < g_variant_n_children(value); ++i) {
      GVariant* child = g_variant_get_child_value(value, i);
      items.push_back(variant_value(child));
      g_variant_unref(child);
    }
    return Value(std::move(items));
  }
  // Types without a conversion above are shown by their type string, such as "u" for an unsigned
  // 32-bit integer.
  return Value(std::string(g_variant_get_type_string(value)));
}

// The reply's content is dropped; what counts is that the item answered without an error.
bool call_item_method(const char* method, GVariant* parameters) {
  GVariant* reply = call_item(nullptr, "org.kde.StatusNotifierItem", method, parameters, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// Runs on the thread that reads standard input, one command at a time, so answers keep the order
// of the commands. Registration lines from the main loop may come between them.
void command(const std::string& line) {
  if (line == "title") {
    if (auto title = item_property_text("Title", "s")) print(Value(Object{{"title", Value(*title)}}));
  } else if (line == "menu") {
    auto path = menu_path();
    if (!path) return;
    std::vector<int> submenus;
    // This first layout only collects the submenu ids. An application may fill a submenu when told
    // it is about to show, so the layout that gets printed is fetched again afterwards.
    if (!menu_layout(*path, &submenus)) return;
    // A submenu that fails to answer prints an error line, and the rest are still shown.
    for (int id : submenus) {
      if (GVariant* shown = call_item(path->c_str(), "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", id),
                                      "(b)")) {
        g_variant_unref(shown);
      }
    }
    if (auto items = menu_layout(*path, nullptr)) print(Value(Object{{"menu", Value(std::move(*items))}}));
  } else if (line.starts_with("click ")) {
    auto path = menu_path();
    if (!path) return;
    int id = std::atoi(line.c_str() + 6);
    // The arguments are the item id, the event name, a variant of event data (a placeholder 0) and
    // a timestamp of 0.
    GVariant* reply = call_item(path->c_str(), "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (reply == nullptr) return;
    g_variant_unref(reply);
    print(Value(Object{{"clicked", Value(static_cast<std::int64_t>(id))}}));
  } else if (line == "item") {
    GVariant* reply = call_item(nullptr, "org.freedesktop.DBus.Properties", "GetAll",
                                g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
    if (reply == nullptr) return;
    Object properties;
    GVariantIter* iter = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // This format allocates the iterator, which is why it is freed explicitly below.
    g_variant_get(reply, "(a{sv})", &iter);
    while (g_variant_iter_next(iter, "{&sv}", &key, &value)) {
      properties.set(key, variant_value(value));
      g_variant_unref(value);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    print(Value(Object{{"item", Value(std::move(properties))}}));
  } else if (line == "primary") {
    if (call_item_method("Activate", g_variant_new("(ii)", 0, 0))) print(Value(Object{{"primary", Value(true)}}));
  } else if (line == "activate") {
    if (call_item_method("SecondaryActivate", g_variant_new("(ii)", 0, 0))) {
      print(Value(Object{{"activated", Value(true)}}));
    }
  } else if (line == "context" || line.starts_with("context ")) {
    int x = 0;
    int y = 0;
    // Both numbers must parse: "context 10 20" gives 10 and 20, while "context 10" is an error.
    // The bare word has to be tested first, because it is 7 characters long and offset 8 would lie
    // past its terminator.
    if (line != "context" && std::sscanf(line.c_str() + 8, "%d %d", &x, &y) != 2) {
      print_error("context takes no place or X Y: " + line);
      return;
    }
    if (call_item_method("ContextMenu", g_variant_new("(ii)", x, y))) print(Value(Object{{"context", Value(true)}}));
  } else if (!line.empty()) {
    print_error("unknown command: " + line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--no-host") {
      std::fprintf(stderr, "usage: tarvel-tray-watcher [--no-host]\n");
      return 2;
    }
    g_host_registered = false;
  }
  GError* error = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (g_bus == nullptr) {
    std::fprintf(stderr, "tarvel-tray-watcher: %s\n", error != nullptr ? error->message : "no session bus");
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // There is no setter because all the properties are read-only.
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name appear
  // finds the object already there.
  g_dbus_connection_register_object(g_bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  // Without queueing, a name that is already owned is reported at once and this process does not
  // wait in line for it.
  GVariant* reply = g_dbus_connection_call_sync(
      g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kWatcherName, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // Stays 0 when the call itself fails, which then takes the same exit as a name owned by another
  // process.
  guint32 result = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  if (result != 1 /* primary owner */) {
    std::fprintf(stderr, "tarvel-tray-watcher: %s is taken\n", kWatcherName);
    return 1;
  }
  // Printed once the name is held, so a driving program can wait for this line before starting an
  // item.
  print(Value(Object{{"watching", Value(true)}}));

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Reading input blocks, so it has its own thread and leaves this one free to serve the bus. The
  // end of input quits the loop, and with it the program.
  std::thread([loop] {
    std::string line;
    while (std::getline(std::cin, line)) command(line);
    g_main_loop_quit(loop);
  }).detach();
  g_main_loop_run(loop);
  return 0;
}
