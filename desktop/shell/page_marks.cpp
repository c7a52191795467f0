/*
 * Filters an untrusted JSON reply from the page down to a bounded log line. Size is checked before
 * parsing, then each member must pass on name, type and uniqueness before it is kept.
 */
#include "desktop/shell/page_marks.h"

#include <algorithm>

#include "common/json/compact.h"
#include "common/json/reader.h"

namespace tarvel::shell {

namespace {

constexpr std::size_t kMaxMarks = 16;
constexpr std::size_t kMaxReply = 4096;

bool mark_name(std::string_view name) {
  return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::optional<std::string> page_marks_line(std::string_view reply) {
  if (reply.size() > kMaxReply) return std::nullopt;
  auto value = json::parse_json_text(reply, {.max_depth = 8});
  if (!value || !value->is_object()) return std::nullopt;
  json::Object marks;
  for (const auto& [name, at] : value->as_object()) {
    // Counts accepted marks only, so rejected members do not use up the limit of sixteen.
    if (marks.size() == kMaxMarks) break;
    if (mark_name(name) && at.is_u64() && marks.find(name) == nullptr) marks.push_back(name, at);
  }
  if (marks.empty()) return std::nullopt;
  return "Desktop UI marks: " + json::compact_json(json::Value(std::move(marks)), {});
}

}  // namespace tarvel::shell
