// The node-test lane: a node form tested before it is saved, and a chain tested hop by hop.
#pragma once

#include "common/json/value.h"
#include "desktop/api/state/replies.h"

namespace tarvel::api {

class DesktopApi;

TaskResult test_node_task(DesktopApi& api, const json::Value& payload);
TaskResult test_chain_task(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
