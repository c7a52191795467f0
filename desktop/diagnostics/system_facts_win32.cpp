#include <windows.h>
#include <shlobj.h>

#include "desktop/diagnostics/system_facts.h"

namespace tarvel::diagnostics {

bool running_as_admin() { return IsUserAnAdmin() != FALSE; }

// What the version line says when the system's version key cannot be read.
std::string system_name_text() { return "windows"; }

}  // namespace tarvel::diagnostics
