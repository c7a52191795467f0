// The verdict on a route's exit address against the address the route is expected to
// leave from.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::checks {

// {"connection": "ok", "ip", "exit": "match" | "mismatch" | "unconfigured", "detail",
//  "exit_request_ms"} for an exit answer holding `ip` (and maybe `request_ms`); an `ip` or
// expected text that is not one IPv4 or IPv6 address fails with Python's ipaddress text.
std::expected<json::Value, settings::AppError> judge_expected_exit(const json::Value& answer,
                                                                   std::string_view expected);

}  // namespace tarvel::checks
