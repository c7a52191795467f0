// The network trace's neighbours: the exit check, the route probe and the other proxy
// program's reading, whose controller the route probe's inspector reuses.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "desktop/api/state/desktop_api.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

// The TUN adapters that are up, by friendly name (the system room's reading).
using TunAdapterReading = std::function<std::expected<std::vector<std::string>, settings::AppError>()>;

void install_network_trace_slots(DesktopApiEnvironment& environment, TunAdapterReading tun_adapters);

}  // namespace tarvel::api
