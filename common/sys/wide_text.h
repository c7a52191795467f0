// Text at the Windows API boundary: the system takes and gives UTF-16, the program keeps
// UTF-8. Built only into the Windows configuration.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::sys {

// Bytes that are not UTF-8 become U+FFFD; a lone surrogate from the system does too.
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);

}  // namespace tarvel::sys
