#include "coreconfig/program_path.h"

namespace coreconfig {

bool absoluteProgramPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace coreconfig
