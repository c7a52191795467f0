// The YAML writer: one JSON value as block-style YAML in one fixed layout that the reader
// and the proxy core read back to the same value. No emitter library is involved.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace tarvel::yaml {

// Never fails; the text is whole lines, each ending in a line feed.
std::string yaml_dump(const json::Value& value);

// The text of a scalar, "[]" or "{}"; nothing for a non-empty array or object.
std::optional<std::string> yaml_scalar_text(const json::Value& value);

// Whether a string must be double-quoted rather than written plain.
bool yaml_quote_needed(std::string_view text);

// Appends block collections whose lines start with `indent` spaces.
void yaml_write_sequence(const json::Array& items, std::size_t indent, std::string& out);
void yaml_write_mapping(const json::Object& object, std::size_t indent, std::string& out);

}  // namespace tarvel::yaml
