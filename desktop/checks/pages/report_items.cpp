/*
 * Builds the uniform item that page parsers report and reduces a list of such items to one verdict
 * word.
 */
#include "desktop/checks/pages/report_items.h"

#include <algorithm>
#include <utility>

namespace tarvel::checks {

json::Value make_report_item(std::string key, std::string label, std::string value, std::string verdict,
                             std::string detail) {
  json::Object item;
  item.push_back("key", std::move(key));
  item.push_back("label", std::move(label));
  item.push_back("value", std::move(value));
  item.push_back("verdict", std::move(verdict));
  item.push_back("detail", std::move(detail));
  return item;
}

std::string fold_item_verdicts(const json::Array& items) {
  if (items.empty()) return "unknown";
  int worst = 0;
  for (const json::Value& item : items) {
    const json::Value* incomplete = item.get("incomplete");
    // Ends the fold at once, even after a "bad" item. Only the JSON value true counts; 1 or "true"
    // does not.
    if (incomplete != nullptr && *incomplete == json::Value(true)) return "unknown";
    const json::Value* verdict = item.get("verdict");
    const std::string* word = verdict != nullptr ? verdict->if_string() : nullptr;
    // Stays 0 for a missing, non-string or unrecognised verdict, so such an item neither raises
    // nor lowers the result.
    int severity = 0;
    if (word != nullptr) {
      if (*word == "ok") severity = 1;
      if (*word == "warn") severity = 2;
      if (*word == "bad") severity = 3;
    }
    worst = std::max(worst, severity);
  }
  // Indexed by severity, so the order must match the numbers given above.
  static constexpr const char* kWords[] = {"unknown", "ok", "warn", "bad"};
  return kWords[worst];
}

}  // namespace tarvel::checks
