// Wraps PCRE2 in a value type: compile turns a pattern into a code object held by a shared_ptr,
// and search and full_match run it with match data made for that call. Copies of a Regex share one
// compiled pattern. A search result holds offsets and a view, not copies, so the subject's bytes
// must outlive the RegexMatch. The define has to come before pcre2.h, which uses it to select the
// 8-bit types and functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/text/regex.h"

#include <pcre2.h>

#include <fmt/format.h>

#include "common/log/log.h"

namespace tarvel::text {

namespace {

// Owns the match data of one call, so each return path frees it. Copying is deleted because two
// owners would free the same block.
struct MatchData {
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (data == nullptr) tarvel::fatal("PCRE2 could not allocate match data");
  }
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

}  // namespace

// A number beyond the pattern's groups and a group that took no part both give nothing; a group
// that matched empty text gives an empty view.
std::optional<std::string_view> RegexMatch::group(std::size_t i) const {
  if (i >= groups.size() || !groups[i]) return std::nullopt;
  return subject.substr(groups[i]->begin, groups[i]->end - groups[i]->begin);
}

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, RegexFlags flags) {
  // Subjects that are not valid UTF-8 simply fail to match instead of raising an error.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags.case_insensitive) options |= PCRE2_CASELESS;
  if (flags.dot_all) options |= PCRE2_DOTALL;
  if (flags.multi_line) options |= PCRE2_MULTILINE;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return std::unexpected(fmt::format("{} at offset {}", reinterpret_cast<const char*>(buffer), offset));
  }
  Regex r;
  // By default shared_ptr would call delete, which is wrong for memory that PCRE2 allocated.
  r.code_ = std::shared_ptr<pcre2_real_code_8>(code, [](pcre2_code* c) { pcre2_code_free(c); });
  return r;
}

Regex Regex::must(std::string_view pattern, RegexFlags flags) {
  auto r = compile(pattern, flags);
  if (!r) tarvel::fatal(fmt::format("pattern {} does not compile: {}", pattern, r.error()));
  return std::move(*r);
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
  // A start equal to the size is allowed, since a pattern may still match empty text at the end.
  if (start > subject.size()) return std::nullopt;
  MatchData md(code_.get());
  int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md.data,
                       nullptr);
  // Negative codes cover match errors as well as a plain miss, and the caller cannot tell them
  // apart.
  if (rc < 0) return std::nullopt;
  RegexMatch m;
  m.subject = subject;
  uint32_t count = pcre2_get_ovector_count(md.data);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  uint32_t captures = 0;
  pcre2_pattern_info(code_.get(), PCRE2_INFO_CAPTURECOUNT, &captures);
  // One slot for the whole match and one for each capture: (a)(b)? gives three.
  m.groups.resize(captures + 1);
  for (uint32_t i = 0; i <= captures && i < count; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.groups[i] = RegexMatch::Group{ov[2 * i], ov[2 * i + 1]};
  }
  return m;
}

bool Regex::full_match(std::string_view subject) const {
  MatchData md(code_.get());
  // With both anchors as options PCRE2 goes on trying alternatives until one ends at the subject's
  // end: a|ab accepts ab, although a search would settle for a.
  int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       PCRE2_ANCHORED | PCRE2_ENDANCHORED, md.data, nullptr);
  return rc >= 0;
}

std::optional<std::size_t> Regex::group_number(std::string_view name) const {
  // PCRE2 reads the name up to a zero byte, which a string_view does not promise.
  std::string n(name);
  int rc = pcre2_substring_number_from_name(code_.get(), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  if (rc < 0) return std::nullopt;
  return static_cast<std::size_t>(rc);
}

}  // namespace tarvel::text
