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

// The viewer's answer once checks record how they were opened: a copy of a truthy stored
// report; else null while no check was opened; else {"status": "waiting"} followed by the
// opening record's members (a `status` there takes the first place).
json::Value browser_report_or_waiting(const std::optional<json::Value>& report,
                                      const std::optional<json::Object>& opening);

}  // namespace tarvel::checks
