// The rewrite of older smart-routing rule forms into DOMAIN, DOMAIN-SUFFIX and
// DOMAIN-WILDCARD rules. It needs the service catalog's mail entries, so the exit checks
// provide it and install it when the application starts; the settings load calls it for
// files written before version 3. Until one is installed, older rules stay as they are.
#pragma once

#include <functional>

#include "desktop/settings/smart_routing.h"

namespace tarvel::settings {

using SmartRoutingRulesMigration = std::function<void(SmartRouting& smart)>;

// Replaces the installed rewrite (an empty function removes it); returns the previous one.
SmartRoutingRulesMigration install_migrate_smart_routing_rules(SmartRoutingRulesMigration migration);

// Runs the installed rewrite on the record's rules; cannot fail.
void migrate_smart_routing_rules(SmartRouting& smart);

}  // namespace tarvel::settings
