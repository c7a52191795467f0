// Which nodes a test source holds, and which nodes are free ones: free nodes are neither
// sampled nor accepted as exits, and the settings view marks them as excluded.
#pragma once

#include <optional>
#include <string_view>

#include "common/json/value.h"

namespace tarvel::api {

// The nodes of a source as label -> node name: for "" the nodes no subscription lists
// (label and name alike, in `nodes` order); for a subscription id that subscription's
// `nodes` without its retained ones. None when the source names nothing to sample.
std::optional<json::Object> resolve_source_nodes(const json::Value& settings, const json::Value& source);

// A name marked free: "免费"/"免費", or the ASCII word "free" not touching a letter a-z,
// after NFKC and full lower-casing.
bool is_free_node(std::string_view name);

}  // namespace tarvel::api
