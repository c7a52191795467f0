#include "desktop/settings/profile_path.h"

#include <cstdlib>

#include "common/text/unicode.h"

namespace tarvel::settings {

std::string escape_profile_path(std::string_view text) {
  const char* profile = std::getenv("USERPROFILE");
  if (profile == nullptr || *profile == '\0') profile = std::getenv("HOME");
  if (profile == nullptr || *profile == '\0') return std::string(text);
  std::string needle = text::ascii_lower(profile);
  std::string haystack = text::ascii_lower(text);
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t found = haystack.find(needle, at);
    if (found == std::string::npos) break;
    out.append(text.substr(at, found - at));
    out += "%USERPROFILE%";
    at = found + needle.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace tarvel::settings
