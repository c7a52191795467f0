// The Windows application-restart registration as dispatch keeps it in line with the
// running state: the mode to restart in, and the system call that records it.
#pragma once

#include <optional>

#include "common/json/value.h"

namespace tarvel::api {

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

// "Idle", {"Start": {"resume_proxy": B, "resume_app_capture": B}}, {"TrayTun": {"with_proxy": B}}
json::Value restart_mode_value(const RestartMode& mode);

// Writes the registration; the implementation writes only a mode that differs from the
// registered one and records it there.
class RestartRegistrar {
 public:
  virtual ~RestartRegistrar() = default;
  virtual void register_restart(std::optional<RestartMode>& registered, const RestartMode& mode) = 0;
};

}  // namespace tarvel::api
