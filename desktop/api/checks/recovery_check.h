// After a core was started again without the user asking, whether what the user had on
// came back with it: the core, the system proxy on its port, application capture and the
// guard session. One status text for the first problem found, or the all-clear.
#pragma once

#include <string>

#include "common/json/value.h"

namespace tarvel::api {

class DesktopApi;

// Never fails; logs its outcome on the timeline.
std::string verify_recovery(DesktopApi& api, const json::Value& settings);

}  // namespace tarvel::api
