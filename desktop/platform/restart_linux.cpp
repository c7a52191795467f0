#include "desktop/platform/restart.h"

namespace tarvel::platform {

// Nothing on Linux restarts an ordinary program after a crash, and a file of our own would
// be read by nothing; so the line goes nowhere and there is nothing to remove.
RestartFacility system_restart_facility() {
  return {
      .register_command_line = [](const std::string&) -> std::expected<void, std::string> { return {}; },
      .unregister = []() -> std::expected<void, std::string> { return {}; },
  };
}

}  // namespace tarvel::platform
