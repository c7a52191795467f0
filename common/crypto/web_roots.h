// The public web roots the desktop's own HTTPS clients trust, as PEM text: taken from the
// system's CA bundle when the program is built, not read from the machine it runs on.
#pragma once

#include <string_view>

namespace tarvel::crypto {

std::string_view builtin_web_roots();

}  // namespace tarvel::crypto
