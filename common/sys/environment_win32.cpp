#include <windows.h>

#include <stdlib.h>

#include "common/sys/environment.h"
#include "common/sys/wide_text.h"

namespace tarvel::sys {

bool set_environment_variable(const std::string& name, const std::string& value) {
  // The C run time keeps its own copy that getenv reads; children get the system's.
  return _wputenv_s(wide_from_utf8(name).c_str(), wide_from_utf8(value).c_str()) == 0 &&
         SetEnvironmentVariableW(wide_from_utf8(name).c_str(), wide_from_utf8(value).c_str()) != 0;
}

}  // namespace tarvel::sys
