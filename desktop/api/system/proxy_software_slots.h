// The real neighbours that reach another local proxy program: where it is found and who
// serves the system proxy.
#pragma once

#include "desktop/api/state/desktop_api.h"

namespace tarvel::api {

void install_proxy_software_slots(DesktopApiEnvironment& environment);

}  // namespace tarvel::api
