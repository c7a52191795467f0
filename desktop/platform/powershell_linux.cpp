#include "desktop/platform/powershell.h"

namespace tarvel::platform {

// There is no system PowerShell here; queries that need one answer "nothing" unless an
// interpreter (such as pwsh) has been configured.
std::optional<std::string> default_powershell_program() { return std::nullopt; }

}  // namespace tarvel::platform
