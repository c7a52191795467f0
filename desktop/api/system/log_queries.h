// The log viewer's query: the application's and the core's log lines with the settings'
// secrets hidden.
#pragma once

#include "common/json/value.h"
#include "desktop/api/state/replies.h"

namespace tarvel::api {

class DesktopApi;

TaskResult logs(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
