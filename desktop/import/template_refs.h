// The value-level rewrite of a network template's references: when an import gives its
// nodes and routes new names, every hop, binding, default and rule follows them.
#pragma once

#include <string>
#include <unordered_map>

#include "common/json/value.h"

namespace tarvel::imports {

// Keyed by the compact ASCII JSON text of the old reference ("\"HK\"", "null", "5").
using ReferenceRenames = std::unordered_map<std::string, std::string>;

// The JSON text a reference is keyed by.
std::string reference_key(const json::Value& value);

// The new name of a reference; "DIRECT" and "REJECT" are policies and keep their names.
json::Value remap_template_target(const ReferenceRenames& table, const json::Value& value);
// The new name of a node name; anything that is no renamed text stays as it is.
json::Value rename_by_index(const json::Object& renames, const json::Value& value);
// The node without the desktop's own bookkeeping member; a non-object gives {}.
json::Object strip_node_marker(const json::Value& value);
// Each rule as an object with its `target` followed (appended last when it had none).
json::Array remap_rule_targets(const ReferenceRenames& table, const json::Value* rules);

}  // namespace tarvel::imports
