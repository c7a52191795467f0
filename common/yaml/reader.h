// The one YAML reader: a single YAML 1.1 document into the ordered JSON value tree, with
// labels, aliases and merge keys, and limits that bound what aliases can expand to.
#pragma once

#include <expected>
#include <string_view>

#include "common/json/value.h"
#include "common/yaml/error.h"

namespace tarvel::yaml {

// An empty text, or one of comments only, gives null. Safe to call on many threads at once.
std::expected<json::Value, YamlError> yaml_load(std::string_view text);

}  // namespace tarvel::yaml
