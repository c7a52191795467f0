/*
 * Keeps one rewrite for the whole process behind a mutex. Installing swaps it and returns the old
 * one; running takes a shared reference under the lock and calls it unlocked.
 */
#include "desktop/settings/smart_routing_migration.h"

#include <memory>
#include <mutex>
#include <utility>

namespace tarvel::settings {

namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<const SmartRoutingRulesMigration> migration;
};

Installed& installed() {
  // Allocated once and never destroyed, so the slot outlives static destruction at exit.
  static Installed* const instance = new Installed();
  return *instance;
}

}  // namespace

SmartRoutingRulesMigration install_migrate_smart_routing_rules(SmartRoutingRulesMigration migration) {
  Installed& slot = installed();
  // An empty function is stored as null, so the runner's null test covers both never installed and
  // removed.
  auto next = migration ? std::make_shared<const SmartRoutingRulesMigration>(std::move(migration)) : nullptr;
  std::lock_guard lock(slot.mutex);
  std::shared_ptr<const SmartRoutingRulesMigration> previous = std::exchange(slot.migration, std::move(next));
  return previous ? *previous : SmartRoutingRulesMigration{};
}

void migrate_smart_routing_rules(SmartRouting& smart) {
  std::shared_ptr<const SmartRoutingRulesMigration> migration;
  {
    Installed& slot = installed();
    std::lock_guard lock(slot.mutex);
    // This reference keeps the function alive if another thread replaces it during the call.
    migration = slot.migration;
  }
  if (migration) (*migration)(smart);
}

}  // namespace tarvel::settings
