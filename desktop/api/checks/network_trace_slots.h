// The network trace's neighbours: the exit check, the route probe and the other proxy
// program's reading, whose controller the route probe's inspector reuses.
#pragma once

#include "desktop/api/state/desktop_api.h"

namespace tarvel::api {

void install_network_trace_slots(DesktopApiEnvironment& environment);

}  // namespace tarvel::api
