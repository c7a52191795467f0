// The local port the Windows system proxy must point to for a settings document, and the
// integer reading of port values it uses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::settings {

// Python's int() of a JSON value: booleans 0/1, integers (clamped to 64 signed bits),
// floats truncated, texts of an optional sign and ASCII digits after trimming; other
// values fail with int()'s message.
std::expected<std::int64_t, AppError> py_int_of_json(const json::Value& value);

// Nothing while the system proxy is off (or capture runs without the switch); the smart-
// routing port when smart routing is on; else the port of the system-proxy route (the
// first route when none is named).
std::expected<std::optional<std::int64_t>, AppError> system_proxy_target_port(const json::Value& settings);

}  // namespace tarvel::settings
