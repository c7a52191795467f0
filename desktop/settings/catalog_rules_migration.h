// The upgrade of older smart-routing rules: where a mail provider's old suffix rules are
// all present and share one target, its current hosts are appended with that target.
// Nothing is ever removed or changed.
#pragma once

#include "desktop/settings/smart_routing.h"

namespace tarvel::settings::catalog {

inline constexpr std::size_t kMaxSmartRules = 200;

// Reads the mail providers of the built-in catalog; cannot fail.
void migrate_smart_routing_rules(SmartRouting& smart);

// Puts it in the settings load's migration hook; called at program start, before any
// settings document is read.
void install_smart_routing_rules_migration();

}  // namespace tarvel::settings::catalog
