/*
 * Sets a variable through setenv, whose final 1 replaces an existing value.
 */
#include <stdlib.h>

#include "common/sys/environment.h"

namespace tarvel::sys {

bool set_environment_variable(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

}  // namespace tarvel::sys
