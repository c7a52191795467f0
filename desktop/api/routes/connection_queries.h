// The running core's connections as the page lists them, and the closing of one.
#pragma once

#include "common/json/value.h"
#include "desktop/api/state/replies.h"

namespace tarvel::api {

class DesktopApi;

TaskResult connections(DesktopApi& api, const json::Value& payload);
TaskResult close_connections(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
