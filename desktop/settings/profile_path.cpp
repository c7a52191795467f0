#include "desktop/settings/profile_path.h"

#include <cstdlib>

#include "common/text/unicode.h"

namespace tarvel::settings {

std::string escape_profile_path(std::string_view text) {
  const char* profile = std::getenv("USERPROFILE");
  // Without USERPROFILE the home folder stands in; there it counts only as a whole path
  // prefix, so a HOME of /home/al leaves /home/alice alone.
  bool whole_prefix_only = false;
  if (profile == nullptr || *profile == '\0') {
    profile = std::getenv("HOME");
    whole_prefix_only = true;
  }
  if (profile == nullptr || *profile == '\0') return std::string(text);
  std::string needle = text::ascii_lower(profile);
  std::string haystack = text::ascii_lower(text);
  auto ends_a_prefix = [&](std::size_t end) {
    return !whole_prefix_only || needle.ends_with('/') || end == text.size() || text[end] == '/';
  };
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  while (true) {
    std::size_t found = haystack.find(needle, from);
    if (found == std::string::npos) break;
    std::size_t end = found + needle.size();
    if (!ends_a_prefix(end)) {
      from = found + 1;
      continue;
    }
    out.append(text.substr(copied, found - copied));
    out += "%USERPROFILE%";
    copied = from = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tarvel::settings
