#include <sys/utsname.h>
#include <unistd.h>

#include "desktop/diagnostics/system_facts.h"

namespace tarvel::diagnostics {

bool running_as_admin() { return ::geteuid() == 0; }

std::string system_name_text() {
  struct utsname name {};
  if (::uname(&name) != 0) return "linux";
  std::string out = name.sysname;
  out += "-";
  out += name.release;
  return out;
}

}  // namespace tarvel::diagnostics
