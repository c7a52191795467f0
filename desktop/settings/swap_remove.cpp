/*
 * Removes one object member by key without shifting the members behind it.
 */
#include "desktop/settings/swap_remove.h"

#include <algorithm>

namespace tarvel::settings {

void swap_remove(json::Object& object, std::string_view key) {
  auto& members = object.members();
  auto at = std::find_if(members.begin(), members.end(), [&](const json::Member& m) { return m.key == key; });
  if (at == members.end()) return;
  // When the match is itself the last member, moving it onto itself is skipped.
  if (std::next(at) != members.end()) *at = std::move(members.back());
  members.pop_back();
}

}  // namespace tarvel::settings
