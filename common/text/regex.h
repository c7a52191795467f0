// Regular expressions over PCRE2 in UTF mode with Unicode properties. A compiled pattern is
// immutable and may be shared between threads; each match uses its own match data.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace tarvel::text {

struct RegexFlags {
  bool case_insensitive = false;
  bool dot_all = false;
  bool multi_line = false;
};

// Offsets of one match: group 0 is the whole match; an unset group has no value.
struct RegexMatch {
  struct Group {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::vector<std::optional<Group>> groups;
  std::string_view subject;

  std::optional<std::string_view> group(std::size_t i) const;
};

class Regex {
 public:
  // The compiler's message and offset when the pattern is refused.
  static std::expected<Regex, std::string> compile(std::string_view pattern, RegexFlags flags = {});
  // For the program's own patterns: a pattern that does not compile is a programming fault.
  static Regex must(std::string_view pattern, RegexFlags flags = {});

  // The first match at or after `start`.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
  bool contains_match(std::string_view subject) const { return search(subject).has_value(); }
  // True when the pattern matches the whole subject.
  bool full_match(std::string_view subject) const;
  // Number of the named group, or nothing.
  std::optional<std::size_t> group_number(std::string_view name) const;

 private:
  std::shared_ptr<pcre2_real_code_8> code_;
};

}  // namespace tarvel::text
