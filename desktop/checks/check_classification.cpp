#include "desktop/checks/check_classification.h"

#include "desktop/settings/exception_events.h"

namespace tarvel::checks {

namespace {

bool member_is(const json::Value& result, std::string_view key, std::string_view text) {
  const json::Value* value = result.get(key);
  return value != nullptr && value->is_string() && value->as_string() == text;
}

}  // namespace

void classify_check_result(std::string_view source, const json::Value& result) {
  if (member_is(result, "connection", "failed")) {
    settings::record_exception(source, "connection_failed");
  } else if (member_is(result, "exit", "mismatch")) {
    settings::record_exception(source, "exit_mismatch");
  } else if (member_is(result, "exit", "unknown") && member_is(result, "connection", "ok")) {
    settings::record_exception(source, "exit_unavailable");
  }
}

}  // namespace tarvel::checks
