// The items the page parsers report and the fold of their verdicts into a report verdict.
#pragma once

#include <string>

#include "common/json/value.h"

namespace tarvel::checks {

// {"key", "label", "value", "verdict", "detail"}, in this order.
json::Value make_report_item(std::string key, std::string label, std::string value, std::string verdict,
                             std::string detail);

// "unknown" for no items or any item whose `incomplete` is true; otherwise the worst of
// "ok" < "warn" < "bad" among the items' verdicts, "unknown" when none is one of them.
std::string fold_item_verdicts(const json::Array& items);

}  // namespace tarvel::checks
