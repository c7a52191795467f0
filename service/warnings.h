// The service's warnings: to the system log under "TarvelTunService", and as a line with
// the local time in `warnings.log` of the service's data folder.
#pragma once

#include <string>
#include <string_view>

namespace service {

// Where warnings.log lives; until set, only the system log (or standard error) gets them.
void setWarningFolder(const std::string& folder);

// Never fails: when neither the system log nor the file takes it, it goes to standard error.
void logServiceWarning(std::string_view message);

}  // namespace service
