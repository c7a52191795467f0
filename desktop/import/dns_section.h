// The guarded DNS section of another proxy program: its resolvers become public encrypted
// resolvers reached through one of the program's own proxy groups, written as a top-level
// dns block that replaces the old one and leaves every other line of the file as it was.
#pragma once

#include <string>
#include <string_view>

#include "common/json/value.h"

namespace tarvel::imports {

// The section built from the file's dns value (null when the file has none), the group
// the final rule uses, and whether the running rules use GeoSite.
json::Value build_dns_section(const json::Value& dns, std::string_view group, bool geosite);
// "dns:" and the section under it, as YAML.
std::string render_dns_block(const json::Value& section);
// The text with its first top-level dns block replaced by `block` (or `block` appended).
std::string replace_dns_block(std::string_view text, std::string_view block);

}  // namespace tarvel::imports
