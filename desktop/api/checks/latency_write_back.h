// The latency test's results written into the nodes' own bookkeeping.
#pragma once

#include <expected>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

// True when both are objects with the same members, `_tarvel` left out.
bool same_node_definition(const json::Value& a, const json::Value& b);

// Waits for the operation slot without limit, sets each unchanged node's
// `_tarvel.measured_latency` (null after a failed test) and commits once when any changed.
std::expected<void, settings::AppError> write_measured_latency(DesktopApi& api, const json::Object& nodes,
                                                               const json::Object& results);

}  // namespace tarvel::api
