// The release staged for the next start, as the page is told of it.
#pragma once

#include <optional>

#include "common/json/value.h"

namespace tarvel::updater {

// The staged release's description (at least `available`, `staged`, `version`), or
// nothing when none is staged or its record does not verify.
std::optional<json::Value> read_staged_update();

}  // namespace tarvel::updater
