// The user's profile folder replaced by a placeholder in texts that are logged or sent,
// so that they do not carry the user's name.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::settings {

// Every occurrence of the profile folder (USERPROFILE, on this platform HOME when that is
// unset), in any letter case as Python's re.IGNORECASE matches it, becomes "%USERPROFILE%";
// unchanged when neither is set.
// HOME is replaced only where it is a whole path prefix: followed by "/" or the end.
std::string escape_profile_path(std::string_view text);

}  // namespace tarvel::settings
