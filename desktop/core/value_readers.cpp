#include "desktop/core/value_readers.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "common/sys/clock.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"

namespace tarvel::core {

namespace {

// A cursor over the text; every reader either takes its piece or leaves the cursor alone.
struct Scan {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at == text.size(); }
  bool take(std::string_view piece) {
    if (text.substr(at).starts_with(piece)) {
      at += piece.size();
      return true;
    }
    return false;
  }
  bool take_one_of(std::string_view chars) {
    if (!done() && chars.find(text[at]) != std::string_view::npos) {
      ++at;
      return true;
    }
    return false;
  }
  std::optional<int> digits(std::size_t count) {
    if (text.size() - at < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at += count;
    return value;
  }
  // An optional "." and at least one digit; the fraction in nanoseconds.
  std::optional<std::int64_t> fraction() {
    if (done() || text[at] != '.') return 0;
    std::size_t start = at + 1, end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == start) return std::nullopt;
    std::int64_t nanos = 0;
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (start + i < end ? text[start + i] - '0' : 0);
    at = end;
    return nanos;
  }
};

struct Fields {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
};

bool valid_date(const Fields& f) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f.month < 1 || f.month > 12 || f.day < 1) return false;
  bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
  int days = kDays[f.month - 1] + (f.month == 2 && leap ? 1 : 0);
  return f.day <= days;
}

bool read_date(Scan& s, Fields& f) {
  auto y = s.digits(4);
  if (!y || !s.take("-")) return false;
  auto m = s.digits(2);
  if (!m || !s.take("-")) return false;
  auto d = s.digits(2);
  if (!d) return false;
  f.year = *y, f.month = *m, f.day = *d;
  return valid_date(f);
}

// "HH:MM", then with `seconds` ":SS" and an optional fraction.
bool read_time(Scan& s, Fields& f, bool seconds) {
  auto h = s.digits(2);
  if (!h || !s.take(":")) return false;
  auto mi = s.digits(2);
  if (!mi || *h > 23 || *mi > 59) return false;
  f.hour = *h, f.minute = *mi;
  if (!seconds) return true;
  if (!s.take(":")) return false;
  auto sec = s.digits(2);
  if (!sec || *sec > 60) return false;
  f.second = *sec;
  auto nanos = s.fraction();
  if (!nanos) return false;
  f.nanos = *nanos;
  return true;
}

std::int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

double instant(std::int64_t seconds, std::int64_t nanos) {
  return static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
}

// Date, "T"/"t"/space, time with seconds, then "Z"/"z" or a signed "HH:MM" offset.
std::optional<double> with_offset(std::string_view text) {
  Scan s{text};
  Fields f;
  if (!read_date(s, f) || !s.take_one_of("Tt ") || !read_time(s, f, true)) return std::nullopt;
  std::int64_t offset = 0;
  if (!s.take_one_of("Zz")) {
    int sign = 0;
    if (s.take("+")) sign = 1;
    else if (s.take("-") || s.take("\u2212")) sign = -1;
    if (sign == 0) return std::nullopt;
    auto oh = s.digits(2);
    if (!oh || !s.take(":")) return std::nullopt;
    auto om = s.digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  }
  if (!s.done()) return std::nullopt;
  std::int64_t seconds = days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  return instant(seconds - offset, f.nanos);
}

// Layouts of a local date and time; `separator` 0 is the date alone.
std::optional<Fields> local_layout(std::string_view text, char separator, bool seconds) {
  Scan s{text};
  Fields f;
  if (!read_date(s, f)) return std::nullopt;
  if (separator != 0) {
    if (!s.take(std::string_view(&separator, 1)) || !read_time(s, f, seconds)) return std::nullopt;
  }
  if (!s.done()) return std::nullopt;
  return f;
}

std::optional<double> local_instant(const Fields& f) {
  // A leap second reads as the second after :59.
  int second = f.second == 60 ? 59 : f.second;
  auto seconds = sys::local_time_to_unix(f.year, f.month, f.day, f.hour, f.minute, second);
  if (!seconds) return std::nullopt;
  return instant(*seconds + (f.second == 60 ? 1 : 0), f.nanos);
}

const text::Regex& long_fraction_pattern() {
  static const text::Regex pattern = text::Regex::must(R"((\.\d{6})\d+)");
  return pattern;
}

const text::Regex& listener_name_pattern() {
  static const text::Regex pattern = text::Regex::must(R"(^tarvel-(\d+)(?:-.+)?$)");
  return pattern;
}

std::string shorten_fractions(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto match = long_fraction_pattern().search(text, at);
    if (!match) break;
    auto whole = *match->groups[0];
    out.append(text, at, whole.begin - at);
    out.append(*match->group(1));
    at = whole.end;
  }
  out.append(text, std::min(at, text.size()));
  return out;
}

}  // namespace

std::optional<double> parse_timestamp(const json::Value* value) {
  std::string text = shorten_fractions(text::py_str_optional(value));
  if (auto exact = with_offset(text)) return exact;
  struct Layout {
    char separator;
    bool seconds;
  };
  static constexpr Layout kLocal[] = {{'T', true}, {' ', true}, {'T', false}, {' ', false}, {0, false}};
  for (const Layout& layout : kLocal) {
    if (auto fields = local_layout(text, layout.separator, layout.seconds)) return local_instant(*fields);
  }
  return std::nullopt;
}

json::Value truthy_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  if (member == nullptr || !member->truthy()) return json::Value();
  return *member;
}

const json::Value* route_of_listener_name(const json::Value& name, const json::Array& routes) {
  std::string text = py_str(name);
  auto match = listener_name_pattern().search(text);
  if (!match) return nullptr;
  std::string_view digits = *match->group(1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return nullptr;
  if (n < 1 || n > routes.size()) return nullptr;
  return &routes[n - 1];
}

json::Value kind_name_record(std::string kind, json::Value name) {
  json::Object record;
  record.push_back("kind", json::Value(std::move(kind)));
  record.push_back("name", std::move(name));
  return json::Value(std::move(record));
}

std::string host_key(const json::Value* value) {
  if (!json::truthy(value)) return {};
  std::string key = text::to_lower(py_str(*value));
  while (!key.empty() && key.back() == '.') key.pop_back();
  return key;
}

}  // namespace tarvel::core
