// The shell's hold on the application object, and what the application object reaches the
// window and the process through. The engine's own interface is tarvel::core::Backend.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/settings_document.h"
#include "desktop/api/state/event_emitter.h"

namespace tarvel::shell {

// What runs, for the restart registration and the tray: all off while the core is stopped.
struct RunningMode {
  bool core_running = false;
  std::optional<bool> system_proxy;  // none: unknown
  bool tun = false;
  friend bool operator==(const RunningMode&, const RunningMode&) = default;
};

// The current settings document, shared and read-only, and whether an action holds the
// operation slot.
struct SharedSettings {
  std::shared_ptr<const json::Value> settings;
  bool action_running = false;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The action's reply object: {"ok": true, "value": ...} or {"ok": false, "error": text}.
  virtual json::Value call(const std::string& action, const json::Value& payload) = 0;
  virtual json::Value snapshot(const json::Array& revisions) = 0;
  virtual void set_status_message(const std::string& text) = 0;
  virtual RunningMode refresh_restart_registration() = 0;
  virtual SharedSettings shared_settings() = 0;
  virtual bool core_running() = 0;
  // Called once, by the watch thread; `tray_refresh` redraws the tray and tells whether
  // anything changed.
  virtual void start_scheduler(std::function<bool()> tray_refresh) = 0;
  virtual void shutdown_scheduler() = 0;
  // The window host, once the main window exists; before it there are no page events.
  virtual void attach_window(std::shared_ptr<api::EventEmitter> host) = 0;
  // "#" and six hexadecimal digits.
  virtual std::string theme_background() = 0;
};

}  // namespace tarvel::shell
