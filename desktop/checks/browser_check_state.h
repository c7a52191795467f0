// What the browser check leaves for the snapshot: the route generation it ran under and
// the report the check page sent back, each under its own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "common/json/value.h"

namespace tarvel::checks {

struct BrowserCheckState {
  std::mutex generation_mutex;
  std::optional<std::uint64_t> generation;
  std::mutex report_mutex;
  std::optional<json::Value> report;
};

// The stored report, or {"status": "waiting"} while none has arrived. The caller holds the
// report lock.
json::Value browser_report_or_waiting(const std::optional<json::Value>& report);

}  // namespace tarvel::checks
