// The subscription refreshes held back for the user's confirmation, by subscription id.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json/value.h"

namespace tarvel::imports {

// Keeps `download` as the subscription's pending update, or with none clears it; when the
// map changed, `changed` runs after the lock is released (the owner raises its
// configuration revision and announces the change there).
void record_pending_update(std::mutex& mutex, json::Object& pending, const std::string& id,
                           std::optional<json::Value> download, const std::function<void()>& changed);

}  // namespace tarvel::imports
