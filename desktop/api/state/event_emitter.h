// The shell's one handle on the window: page events, the native file dialogs, and the
// quit and restart requests. The shell registers it once the window and tray exist.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/settings/change_events.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::api {

class EventEmitter : public settings::PageEventSink, public settings::WindowHost {
 public:
  // The shell runs its quit path.
  virtual void quit_request() = 0;
  // The shell quits and starts the program again; `resume_proxy` switches the system
  // proxy on again after the restart.
  virtual void restart_request(bool resume_proxy) = 0;
  // An alert box titled with the product name, on a thread of its own, returning at once;
  // while one is open further alerts show nothing. A host without a window shows none.
  virtual void show_alert(std::string_view) {}
  // The Chrome icon (a desktop entry) or Chrome program the user picks in the window's
  // file dialog, the entry itself; none on a cancel, the text when no dialog can be shown.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_chrome_shortcut() {
    return std::unexpected(std::string(settings::window_not_ready));
  }
};

}  // namespace tarvel::api
