// Looks at the host before capture: the firewall rule group of the explicit-proxy fuse.
#pragma once

#include "service/error.h"

namespace service {

// The machine configuration's `firewall_probe` stands for the PowerShell check: exit 0 no
// rule group, 3 rules in force, anything else a failed check; killed with its process group
// after 35 s. No probe configured means no rule group.
Result<void> checkFirewall();

}  // namespace service
