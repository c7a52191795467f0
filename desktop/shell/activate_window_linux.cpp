/*
 * Finds a running instance's window in the X11 tree and asks for it to be brought forward. The
 * second instance opens its own display connection, searches by title and process, and sends a
 * _NET_ACTIVE_WINDOW message. In the running instance, the filter set by watch_activation_requests
 * recognises that message and calls the owner's callback.
 */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstring>
#include <optional>

#include "desktop/shell/activate_window.h"
#include "desktop/shell/windowed_start.h"

namespace tarvel::shell {

namespace {

// The length limit counts 32-bit units, so up to 16384 bytes of the title are read. A property of
// another type gives no name, but its data must still be freed.
std::optional<std::string> window_name(Display* display, Window window, Atom name_atom, Atom utf8) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name_atom, 0, 4096, False, utf8, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> name;
  if (type == utf8 && format == 8) name.emplace(reinterpret_cast<const char*>(data), count);
  XFree(data);
  return name;
}

std::optional<std::uint32_t> window_pid(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> pid;
  // Xlib returns format 32 items as unsigned long, which takes 8 bytes on 64-bit Linux, so the
  // data must not be read as 32-bit integers.
  if (type == XA_CARDINAL && format == 32 && count == 1) pid = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
  XFree(data);
  return pid;
}

// Refers to the caller's title, which must outlive the search.
struct Wanted {
  const std::string& title;
  std::optional<std::uint32_t> owner;
  Atom name_atom;
  Atom utf8;
};

bool matches(Display* display, Window window, const Wanted& wanted) {
  // A window without a readable name gives an empty optional, which equals no title, not even an
  // empty one.
  if (window_name(display, window, wanted.name_atom, wanted.utf8) != wanted.title) return false;
  // With an owner given, a window that states no process id does not match.
  return !wanted.owner || window_pid(display, window) == wanted.owner;
}

// Depth first, so a window manager's frame around the window does not hide it.
std::optional<Window> find_window(Display* display, Window parent, const Wanted& wanted, int depth) {
  Window root_return = 0;
  Window parent_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    if (matches(display, children[i], wanted)) found = children[i];
  }
  // Goes deeper only after all children at this level failed to match. Starting from the root at
  // depth 0, windows up to four levels below it are examined.
  for (unsigned int i = 0; i < count && !found && depth < 3; ++i) {
    found = find_window(display, children[i], wanted, depth + 1);
  }
  if (children != nullptr) XFree(children);
  return found;
}

GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
  const auto* event = static_cast<const XEvent*>(native);
  if (event->type == ClientMessage &&
      event->xclient.message_type ==
          gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), "_NET_ACTIVE_WINDOW")) {
    (*static_cast<std::function<void()>*>(data))();
  }
  // Lets GDK handle the event as usual, whether or not it was a request.
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void watch_activation_requests(void* gtk_window, std::function<void()> on_request) {
  GdkWindow* window = gtk_widget_get_window(static_cast<GtkWidget*>(gtk_window));
  // Without a realized X11 window no filter is set, and on_request never runs.
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
  // Lives as long as the window, which lives as long as the process.
  gdk_window_add_filter(window, &on_x_event, new std::function<void()>(std::move(on_request)));
}

std::vector<std::string> running_window_titles() {
  return {main_window_title(), "Tarvel · 链路工作台", "Tarvel 链路工作台"};
}

bool activate_running_window(const std::vector<std::string>& titles, std::optional<std::uint32_t> owner) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  Window root = DefaultRootWindow(display);
  Atom name_atom = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  std::optional<Window> window;
  for (const std::string& title : titles) {
    // A later title is tried only if the earlier ones matched nowhere, so the order of titles
    // decides between several windows.
    if (!window) window = find_window(display, root, Wanted{title, owner, name_atom, utf8}, 0);
  }
  if (window) {
    XMapRaised(display, *window);
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // a request from a pager-like tool: honoured without a user time
    event.xclient.data.l[1] = CurrentTime;
    // The window manager activates the window; its owner shows it, also from the tray.
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // With an empty event mask the server delivers to the client that created the window. The copy
    // sent to the root does not reach that client's filter.
    XSendEvent(display, *window, False, NoEventMask, &event);
    XFlush(display);
  }
  XCloseDisplay(display);
  // Tells that a window was found, not that it became active.
  return window.has_value();
}

}  // namespace tarvel::shell
