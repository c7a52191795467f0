// The built-in service catalog as the desktop reads it: the same catalog text the core
// configuration builder carries, compiled in once more for the desktop folders.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.h"

namespace tarvel::settings {

// The catalog's exact text.
std::string_view service_catalog_text();

// The whole catalog as an ordered value, parsed once; a text that does not parse stops
// the program.
const json::Value& load_service_catalog();

// Each entry of the catalog's `ai` list as (id, domains), in catalog order. Built once.
const std::vector<std::pair<std::string, std::vector<std::string>>>& service_domain_map();

}  // namespace tarvel::settings

namespace tarvel::settings {

// The `id` of each entry of the catalog's `categories` list.
std::set<std::string> catalog_category_ids();

}  // namespace tarvel::settings
