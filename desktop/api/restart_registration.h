// The Windows application-restart registration as dispatch keeps it in line with the
// running state: the mode to restart in, and the system call that records it.
#pragma once

#include <optional>

#include "common/json/value.h"
#include "desktop/platform/restart.h"

namespace tarvel::api {

// The platform's restart mode; dispatch only derives it and hands it on.
using RestartMode = platform::RestartMode;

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
