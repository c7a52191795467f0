// Keeping the command line that restarts the application after a crash or a hang in step
// with what it is doing. The system's restart facility takes the line; Linux has none, so
// there the registration keeps its modes and retries but hands the line to nobody, and a
// crashed Tarvel stays ended.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace tarvel::platform {

// What a restarted instance is to do. `tray` is the idle mode: back in the tray, nothing started.
struct RestartMode {
  enum class Kind { tray, start, tray_tun };
  Kind kind = Kind::tray;
  bool resume_proxy = false;        // start
  bool resume_app_capture = false;  // start
  bool with_proxy = false;          // tray_tun

  static RestartMode tray() { return {}; }
  static RestartMode start(bool resume_proxy, bool resume_app_capture) {
    return {Kind::start, resume_proxy, resume_app_capture, false};
  }
  static RestartMode tray_tun(bool with_proxy) { return {Kind::tray_tun, false, false, with_proxy}; }
  friend bool operator==(const RestartMode&, const RestartMode&) = default;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The system's half: registers this process's restart command line (the system adds the
// program) or removes it again; a failure is the system's text.
struct RestartFacility {
  std::function<std::expected<void, std::string>(const std::string& command_line)> register_command_line;
  std::function<std::expected<void, std::string>()> unregister;
};

// The platform's facility; on Linux it accepts every line and keeps none.
RestartFacility system_restart_facility();

// One per application instance, behind its owner's mutex.
struct RestartRegistration {
  std::optional<std::string> home;  // passed with --home when the start named a data folder
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  std::optional<RestartMode> last_mode;
  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
  RestartFacility facility = system_restart_facility();
};

// The data folder when TARVEL_HOME was set and not empty, else none.
std::optional<std::string> restart_home();

// "--recover --tray [--home H] <mode's tail>", joined as one command line.
std::string restart_command_line(const RestartRegistration& registration, const RestartMode& mode);

// Returns whether an attempt was made: an unchanged mode that is registered, or whose
// last failure is less than 30 s ago, makes none. Failures are only logged, and only on
// the first attempt for a mode.
bool register_restart(RestartRegistration& registration, const RestartMode& mode);
// At quit: takes the registration out of its slot, and removes what it registered.
void unregister_restart(std::optional<RestartRegistration>& slot);

}  // namespace tarvel::platform
