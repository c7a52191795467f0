// The steps of the scan for local Claude client traces, as the clean-up view runs them.
#pragma once

#include "common/json/value.h"

namespace tarvel::clients {

class LocalClaudeScan {
 public:
  virtual ~LocalClaudeScan() = default;
  virtual json::Value scan_claude_registry() = 0;
  virtual json::Value read_default_browser() = 0;
  // The collected items: the registry's and the browser, application and command-line traces.
  virtual json::Value scan_claude_browser_data(const json::Value& registry, const json::Value& browser,
                                               bool with_browser_profiles) = 0;
  // Merges by path and records each item's openable location under its id.
  virtual json::Value merge_local_claude_items(json::Value items) = 0;
  virtual json::Value build_local_claude_report(const json::Value& items) = 0;
};

}  // namespace tarvel::clients
