// Which members of stored or imported UI preferences the page may take over.
#pragma once

#include <string_view>

#include "common/json/value.h"

namespace tarvel::settings {

inline constexpr std::uint64_t kSidebarWidthMin = 168;
inline constexpr std::uint64_t kSidebarWidthMax = 320;

// `theme` one of the five themes, `sidebar_width` an integer from 168 to 320,
// `first_run_guide_dismissed` a boolean; nothing else, `configuration_id` included.
bool valid_ui_preference(std::string_view name, const json::Value& value);

}  // namespace tarvel::settings
