// The page's latency test of many nodes: its start over the settings' nodes and its cancel.
#pragma once

#include "common/json/value.h"
#include "desktop/api/state/replies.h"

namespace tarvel::api {

class DesktopApi;

TaskResult start_node_tests(DesktopApi& api, const json::Value& payload);
TaskResult cancel_node_tests(DesktopApi& api);

}  // namespace tarvel::api
