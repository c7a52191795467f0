// The exit-stability verdicts written into the nodes' own bookkeeping.
#pragma once

#include <expected>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

// Waits for the operation slot without limit, writes each unchanged node's verdict of the
// source into its `_tarvel` member and commits once when any changed.
std::expected<void, settings::AppError> store_exit_samples(DesktopApi& api, const json::Value& source,
                                                           const json::Object& nodes, const json::Object& results);

}  // namespace tarvel::api
