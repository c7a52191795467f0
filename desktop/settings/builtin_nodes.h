// The built-in sample node "隧道Y", and the repair that keeps it as the build defines it
// and folds older copies of the same sample server into it.
#pragma once

#include <string_view>

#include "common/json/value.h"

namespace tarvel::settings {

inline constexpr std::string_view builtin_node_name = "隧道Y";
inline constexpr std::uint64_t kSampleNodePort = 46472;

// The node as the build defines it, with `_tarvel` last when a marker is given.
json::Value builtin_node(const json::Value* marker);

// Rewrites "隧道Y" to the built-in node, removes the copies of the sample server that no
// subscription owns and points every reference to them at "隧道Y". True when the document
// changed; a document without a `nodes` object is left alone.
bool update_builtin_nodes(json::Value& document);

}  // namespace tarvel::settings
