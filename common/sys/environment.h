// The process environment, which child processes inherit.
#pragma once

#include <string>

namespace tarvel::sys {

// Sets (or replaces) one variable of this process's environment; false when the system refuses.
bool set_environment_variable(const std::string& name, const std::string& value);

}  // namespace tarvel::sys
