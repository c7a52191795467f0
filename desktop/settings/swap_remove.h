// Removing a member the way the settings document's map does: the object's last member
// moves into the freed place, so the other members keep their places but one.
#pragma once

#include <string_view>

#include "common/json/value.h"

namespace tarvel::settings {

// Removes `key` when present; the object's last member takes its place.
void swap_remove(json::Object& object, std::string_view key);

}  // namespace tarvel::settings
