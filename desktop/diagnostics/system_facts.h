// What the start line says of the machine.
#pragma once

#include <string>

#include "desktop/platform/registry_store.h"

namespace tarvel::diagnostics {

// The user runs with administrator rights (on this platform: as root).
bool running_as_admin();
// "<sysname>-<release>", "linux" when the system does not say.
std::string system_name_text();

// windows_version_text over the given registry; the key missing, system_name_text().
std::string windows_version_text(const platform::RegistryStore& registry);

}  // namespace tarvel::diagnostics
