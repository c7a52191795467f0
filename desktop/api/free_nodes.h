// Nodes whose label marks them free: never a route's exit, skipped by exit sampling.
#pragma once

#include <string_view>

namespace tarvel::api {

// "免费"/"免費" anywhere, or the word "free" between non-letters, after NFKC and full
// lower-casing of the label.
bool is_free_node(std::string_view name);

}  // namespace tarvel::api
