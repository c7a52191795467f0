// Whether a binding names a program by its full path: the platform's absolute path form.
#pragma once

#include <string_view>

namespace coreconfig {

// On Linux an absolute POSIX path.
bool absoluteProgramPath(std::string_view path);

}  // namespace coreconfig
