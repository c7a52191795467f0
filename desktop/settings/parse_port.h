// A port number from a document value, read as Python's int() reads it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::settings {

inline constexpr const char* kPortRangeMessage = "端口必须是 1 到 65535 之间的整数。";

// An integer as is, a fraction truncated toward zero, true and false as 1 and 0, a
// string of an optional sign and ASCII digits (single underscores between digits) after
// Python's white space is stripped; 1 to 65535, else refused with kPortRangeMessage. Null
// (or no value) fails.
std::expected<std::uint16_t, AppError> parse_port(const json::Value* value);
inline std::expected<std::uint16_t, AppError> parse_port(const json::Value& value) { return parse_port(&value); }

}  // namespace tarvel::settings
