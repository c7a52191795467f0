// The state object built with every room's services: the machine's own neighbours of each
// room, and the hooks that hand the rooms' worker results back to the state.
#pragma once

#include <memory>

#include "common/json/value.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/core/backend.h"

namespace tarvel::api {

// The real clock, process probe, updater reading and executable and every room's machine
// neighbours; no rights or configuration client (the caller supplies them).
DesktopApiEnvironment default_environment();

// Fills what `environment` leaves unset that the state cannot run without, builds the state
// object with the door's lane table and ties the import services, the latency write-back
// and the exit-sample store to it.
std::shared_ptr<DesktopApi> compose_desktop_api(json::Value settings, std::shared_ptr<core::Backend> backend,
                                                DesktopApiEnvironment environment);

}  // namespace tarvel::api
