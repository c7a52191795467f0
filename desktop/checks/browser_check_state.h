// What the browser check leaves for the snapshot: the route generation it ran under (the
// stamp, under its own lock) and the check state shared with the check's threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/json/value.h"
#include "desktop/checks/browser/browser_check.h"

namespace tarvel::checks {

struct BrowserCheckState {
  // No environment: the default one.
  explicit BrowserCheckState(std::shared_ptr<BrowserCheckEnv> env = nullptr);
  std::mutex generation_mutex;
  std::optional<std::uint64_t> generation;
  const std::shared_ptr<BrowserCheckShared> shared;
};

// The viewer's answer once checks record how they were opened: a copy of a truthy stored
// report; else null while no check was opened; else {"status": "waiting"} followed by the
// opening record's members (a `status` there takes the first place).
json::Value browser_report_or_waiting(const std::optional<json::Value>& report,
                                      const std::optional<json::Object>& opening);

}  // namespace tarvel::checks
