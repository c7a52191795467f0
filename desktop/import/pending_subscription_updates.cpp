#include "desktop/import/pending_subscription_updates.h"

namespace tarvel::imports {

bool record_pending_update(std::mutex& mutex, json::Object& pending, const std::string& id,
                           std::optional<json::Value> download, const std::function<void()>& raise) {
  std::lock_guard lock(mutex);
  bool changed;
  if (download) {
    changed = pending.find(id) == nullptr;
    pending.set(id, std::move(*download));
  } else {
    changed = pending.erase(id);
  }
  if (changed && raise) raise();
  return changed;
}

}  // namespace tarvel::imports
