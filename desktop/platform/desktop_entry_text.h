// The freedesktop desktop-entry text forms the desktop writes: the string-value escapes and
// the `Exec=` quoting. The sign-in entry here and the Chrome icon entries above share them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvel::platform {

// A string value with the format's escapes (\\ \n \t \r).
std::string desktop_entry_escape(std::string_view value);

// The `Exec=` value (with string escapes) that starts `args` exactly.
std::string desktop_exec_value(const std::vector<std::string>& args);

}  // namespace tarvel::platform
