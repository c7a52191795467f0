#include "desktop/import/pending_updates.h"

namespace tarvel::imports {

void record_pending_update(std::mutex& mutex, json::Object& pending, const std::string& id,
                           std::optional<json::Value> download, const std::function<void()>& changed) {
  bool different;
  {
    std::lock_guard lock(mutex);
    if (download) {
      const json::Value* held = pending.find(id);
      different = held == nullptr || !(*held == *download);
      pending.set(id, std::move(*download));
    } else {
      different = pending.erase(id);
    }
  }
  if (different && changed) changed();
}

}  // namespace tarvel::imports
