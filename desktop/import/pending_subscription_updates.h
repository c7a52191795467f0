// The subscription refreshes held back for the user's confirmation, by subscription id.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json/value.h"

namespace tarvel::imports {

// Keeps `download` as the subscription's pending update, or with none clears it. Only an
// entry that comes or goes changes what the page shows: then `raise` runs under the mutex
// (the owner raises its configuration revision there, under its state lock taken first)
// and the answer is true. A later download in place of a held-back one raises nothing.
bool record_pending_update(std::mutex& mutex, json::Object& pending, const std::string& id,
                           std::optional<json::Value> download, const std::function<void()>& raise);

}  // namespace tarvel::imports
