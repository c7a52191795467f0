// YAML 1.1 implicit typing of plain scalars and the conversions of the typed kinds. The
// resolvers are hand-written matchers of the YAML 1.1 resolver expressions: they run for
// every plain scalar, so they must be cheap.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json/value.h"

namespace tarvel::yaml {

enum class YamlScalarKind : std::uint8_t { Null, Bool, Int, Float, Timestamp, Merge, Value, Str };

// Lower-case name shown in "invalid value for ..." messages.
std::string_view kind_name(YamlScalarKind kind);

// The kind a plain scalar's text resolves to. Never fails.
YamlScalarKind yaml_resolve_scalar(std::string_view text);

// Conversions of a scalar's text for the kinds that have a value. Nothing when the text is
// rejected. A float that is infinite or not a number gives null.
std::optional<bool> yaml_bool_value(std::string_view text);
std::optional<json::Value> yaml_int_value(std::string_view text);
std::optional<json::Value> yaml_float_value(std::string_view text);

}  // namespace tarvel::yaml
