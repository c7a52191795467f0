#include "desktop/settings/profile_path.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <vector>

#include "common/text/unicode.h"

namespace tarvel::settings {

namespace {

// Python's simple lower-case mapping of one character, as its regular expressions use it.
char32_t lower_of(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

// The characters that Python's re.IGNORECASE takes as one although no lower-casing joins them.
constexpr char32_t kEquivalences[][3] = {
    {0x69, 0x131},           {0x73, 0x17F},     {0xB5, 0x3BC},   {0x345, 0x3B9, 0x1FBE},
    {0x390, 0x1FD3},         {0x3B0, 0x1FE3},   {0x3B2, 0x3D0},  {0x3B5, 0x3F5},
    {0x3B8, 0x3D1},          {0x3BA, 0x3F0},    {0x3C0, 0x3D6},  {0x3C1, 0x3F1},
    {0x3C2, 0x3C3},          {0x3C6, 0x3D5},    {0x1E61, 0x1E9B}, {0xFB05, 0xFB06},
};

// One character of the profile folder as a case-blind literal of Python's re matches text:
// a character without case only itself; any other every character whose lower case is its
// own or one its equivalent.
class CaselessChar {
 public:
  explicit CaselessChar(char32_t c) : exact_(c) {
    std::string one;
    text::append_utf8(one, c);
    // Python counts a character as cased when lower- or upper-casing changes it, the upper
    // case being the first character of its full mapping ("ß" gives "S").
    std::string upper = text::py_upper(one);
    cased_ = lower_of(c) != c || text::decode_utf8(upper, 0).value != c;
    lower_.push_back(lower_of(c));
    for (const auto& set : kEquivalences) {
      if (std::find(std::begin(set), std::end(set), lower_[0]) == std::end(set)) continue;
      for (char32_t other : set) {
        if (other != 0 && other != lower_[0]) lower_.push_back(other);
      }
    }
  }

  bool matches(char32_t c) const {
    if (!cased_) return c == exact_;
    char32_t lower = lower_of(c);
    return std::find(lower_.begin(), lower_.end(), lower) != lower_.end();
  }

 private:
  char32_t exact_;
  bool cased_ = false;
  std::vector<char32_t> lower_;
};

// A stray byte is a character of its own that matches only itself.
struct Unit {
  char32_t value;
  std::size_t length;
  bool stray;
};

Unit unit_at(std::string_view text, std::size_t at) {
  text::CodePoint cp = text::decode_utf8(text, at);
  bool stray = cp.value == 0xFFFD && cp.length == 1;
  return {stray ? static_cast<unsigned char>(text[at]) : cp.value, cp.length, stray};
}

}  // namespace

std::string escape_profile_path(std::string_view text) {
  const char* profile = std::getenv("USERPROFILE");
  // Without USERPROFILE the home folder stands in; there it counts only as a whole path
  // prefix, so a HOME of /home/al leaves /home/alice alone.
  bool whole_prefix_only = false;
  if (profile == nullptr || *profile == '\0') {
    profile = std::getenv("HOME");
    whole_prefix_only = true;
  }
  if (profile == nullptr || *profile == '\0') return std::string(text);
  const std::string_view folder(profile);
  struct PatternChar {
    CaselessChar caseless;
    Unit unit;
  };
  std::vector<PatternChar> pattern;
  for (std::size_t i = 0; i < folder.size();) {
    Unit u = unit_at(folder, i);
    pattern.push_back({CaselessChar(u.stray ? 0xFFFD : u.value), u});
    i += u.length;
  }
  // The end of the folder's occurrence that starts at `at`, if one does.
  auto match_end = [&](std::size_t at) -> std::optional<std::size_t> {
    for (const PatternChar& p : pattern) {
      if (at >= text.size()) return std::nullopt;
      Unit t = unit_at(text, at);
      if (t.stray || p.unit.stray) {
        if (t.stray != p.unit.stray || t.value != p.unit.value) return std::nullopt;
      } else if (!p.caseless.matches(t.value)) {
        return std::nullopt;
      }
      at += t.length;
    }
    return at;
  };
  auto ends_a_prefix = [&](std::size_t end) {
    return !whole_prefix_only || folder.ends_with('/') || end == text.size() || text[end] == '/';
  };
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (auto end = match_end(at); end && ends_a_prefix(*end)) {
      out.append(text.substr(copied, at - copied));
      out += "%USERPROFILE%";
      copied = at = *end;
      continue;
    }
    at += unit_at(text, at).length;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tarvel::settings
