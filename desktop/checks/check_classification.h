// Failed test outcomes kept as exception events, so the diagnostics show them later.
#pragma once

#include <string_view>

#include "common/json/value.h"

namespace tarvel::checks {

// Records `connection_failed` when `connection` is "failed", `exit_mismatch` when `exit`
// is "mismatch", `exit_unavailable` when `exit` is "unknown" while `connection` is "ok".
void classify_check_result(std::string_view source, const json::Value& result);

}  // namespace tarvel::checks
