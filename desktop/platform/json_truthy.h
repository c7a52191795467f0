// Truth of a settings switch, payload flag or journal member, the way Python's bool()
// sees the JSON value: null, false, 0, and empty text, list or object are false.
#pragma once

#include "common/json/value.h"

namespace tarvel::platform {

// The value itself when it is true, else null (also for an absent value).
inline const json::Value* json_truthy(const json::Value* value) { return json::truthy(value) ? value : nullptr; }

}  // namespace tarvel::platform
