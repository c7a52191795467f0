// The application-restart registration as dispatch keeps it in line with the running
// state. The registration and its modes are the platform's; the registrar is the seam
// through which it is registered, so tests can record instead.
#pragma once

#include "common/json/value.h"
#include "desktop/platform/restart.h"

namespace tarvel::api {

// The platform's restart mode and registration; dispatch only derives the mode and hands it on.
using RestartMode = platform::RestartMode;
using platform::RestartRegistration;

// "Idle", {"Start": {"resume_proxy": B, "resume_app_capture": B}}, {"TrayTun": {"with_proxy": B}}
json::Value restart_mode_value(const RestartMode& mode);

class RestartRegistrar {
 public:
  virtual ~RestartRegistrar() = default;
  virtual void register_restart(RestartRegistration& registration, const RestartMode& mode) = 0;
};

// Through the platform's register_restart, which registers only a changed mode.
class PlatformRestartRegistrar final : public RestartRegistrar {
 public:
  void register_restart(RestartRegistration& registration, const RestartMode& mode) override {
    platform::register_restart(registration, mode);
  }
};

}  // namespace tarvel::api
