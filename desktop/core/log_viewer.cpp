/*
 * Turns the log files into JSON lines of time, level and text with secrets masked. logs_query
 * chooses the path: read_logs takes the end of one log, read_event_logs picks certain records
 * within five minutes of a moment from the current and numbered logs. Both hide private key blocks
 * while the text is still whole, then let parse_log_lines group lines into records and pass each
 * record through the LogRedactor. That redactor is built beforehand from the settings, so it masks
 * the values they held at that time.
 */
#include "desktop/core/log_viewer.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/sys/clock.h"
#include "common/sys/files.h"
#include "common/text/lines.h"
#include "common/text/unicode.h"
#include "desktop/core/core_log_tail.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/secret_protection.h"

namespace tarvel::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadMoment = "无效的回溯时间。";

// Finds secrets by the settings key they stand under and leaves the log text itself alone, so
// masking with these rules rests on the collected values.
class StandInRules : public RedactionRules {
 public:
  std::set<std::string> collect_secret_values(const json::Value& settings) override {
    std::set<std::string> out;
    walk(settings, std::nullopt, out);
    return out;
  }
  std::string redact_text(std::string_view text) override { return std::string(text); }
  const text::Regex& private_key_pattern() override {
    // dot_all lets a match run across line breaks, and the lazy middle stops at the first END
    // mark, so text between two keys is kept.
    static const text::Regex pattern = text::Regex::must(
        R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)", {.dot_all = true});
    return pattern;
  }

 private:
  // Array elements inherit the key of their array: a list under a secret key gives up each of its
  // strings. Numbers and other non-text values are not collected.
  static void walk(const json::Value& v, std::optional<std::string_view> key, std::set<std::string>& out) {
    if (const json::Object* o = v.if_object()) {
      for (const auto& m : *o) walk(m.value, m.key, out);
    } else if (const json::Array* a = v.if_array()) {
      for (const auto& e : *a) walk(e, key, out);
    } else if (v.is_string() && settings::is_secret_key(key)) {
      out.insert(v.as_string());
    }
  }
};

bool alnum(char32_t c) { return text::is_alphanumeric(c); }

// Case does not matter, and a level not listed here counts as info.
std::string_view map_level(std::string level) {
  level = text::ascii_lower(level);
  if (level == "debug") return "debug";
  if (level == "warn" || level == "warning") return "warning";
  if (level == "error" || level == "fatal" || level == "critical" || level == "panic") return "error";
  return "info";
}

// Needs text that still has its line breaks, since a key block spans several lines; each block
// becomes one mark.
std::string hide_private_keys(const LogRedactor& redactor, std::string text) {
  const text::Regex& pattern = const_cast<RedactionRules&>(redactor.rules()).private_key_pattern();
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto m = pattern.search(text, at);
    if (!m) break;
    auto whole = *m->groups[0];
    out.append(text, at, whole.begin - at);
    out += "<已隐藏私钥>";
    at = whole.end > whole.begin ? whole.end : whole.begin + 1;
  }
  if (at < text.size()) out.append(text, at);
  return out;
}

json::Value reply(std::string_view source, json::Array lines, bool missing) {
  json::Object out;
  out.push_back("source", json::Value(source));
  out.push_back("lines", json::Value(std::move(lines)));
  out.push_back("missing", json::Value(missing));
  return json::Value(std::move(out));
}

}  // namespace

std::shared_ptr<RedactionRules> stand_in_redaction_rules() { return std::make_shared<StandInRules>(); }

LogRedactor build_log_redactor(std::shared_ptr<RedactionRules> rules, const json::Value& settings) {
  std::vector<std::pair<std::string, bool>> values;
  for (const std::string& value : rules->collect_secret_values(settings)) {
    // An empty value would match at every position without moving forward, and the redactor's loop
    // would not end.
    if (value.empty()) continue;
    // Values of up to four letters or digits are likely to turn up inside ordinary words, so they
    // are masked only as whole words. "ab1" is such a value; "a-b" is not, because of the hyphen,
    // and is masked wherever it occurs.
    bool short_word = text::code_point_count(value) <= 4;
    for (std::size_t at = 0; short_word && at < value.size();) {
      text::CodePoint c = text::decode_utf8(value, at);
      if (!alnum(c.value)) short_word = false;
      at += c.length;
    }
    values.emplace_back(value, short_word);
  }
  // Longest first, as the redactor takes the first value that fits: with "secret1" and "secret123"
  // the text "secret123" must become one mark, not a mark followed by "23".
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) {
    std::size_t la = text::code_point_count(a.first), lb = text::code_point_count(b.first);
    return la != lb ? la > lb : a.first < b.first;
  });
  return LogRedactor(std::move(rules), std::move(values));
}

// Walks the text once and copies what no value matches, one character at a time. Marks go to a
// separate output, so a value cannot match inside a mark already written.
std::string LogRedactor::operator()(std::string_view input) const {
  std::string text = rules_->redact_text(input);
  std::string out;
  // Besides letters and digits, the characters _ - . : also join words. The short value "1234" is
  // masked in "id 1234," but kept in "1234.5".
  auto boundary_ok = [](char32_t c) { return !(alnum(c) || c == '_' || c == '-' || c == '.' || c == ':'); };
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    for (const auto& [value, whole_word] : values_) {
      if (text.compare(at, value.size(), value) != 0 || at + value.size() > text.size()) continue;
      if (whole_word) {
        if (at > 0) {
          // Steps back over UTF-8 continuation bytes to the start of the previous character, so
          // that a whole character is tested.
          std::size_t back = at - 1;
          while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
          if (!boundary_ok(text::decode_utf8(text, back).value)) continue;
        }
        if (at + value.size() < text.size() && !boundary_ok(text::decode_utf8(text, at + value.size()).value)) continue;
      }
      out += "<已隐藏>";
      at += value.size();
      replaced = true;
      break;
    }
    if (!replaced) {
      text::CodePoint c = text::decode_utf8(text, at);
      out.append(text, at, c.length);
      at += c.length;
    }
  }
  return out;
}

// Matches a line such as "2024-05-01 10:00:00,123 INFO text". The fraction is matched but left out
// of the time group, which is thus 19 characters long.
const text::Regex& app_line_pattern() {
  static const text::Regex pattern =
      text::Regex::must(R"(^(?P<time>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(?:,\d+)?\s+(?P<level>[A-Z]+)\s+(?P<text>.*))");
  return pattern;
}

// A line that fits neither pattern continues the record before it. Continuation lines at the very
// start of the text form a record with an empty time and level info.
json::Array parse_log_lines(std::string_view text, const LogRedactor& redactor) {
  json::Array out;
  std::string time;
  std::string level = "info";
  std::vector<std::string> pending;
  // Redacts the joined record before splitting it again, so a secret that spans lines is still
  // found. The first piece carries the time, the following ones an empty time and the same level.
  auto flush = [&] {
    std::string joined;
    for (std::size_t i = 0; i < pending.size(); ++i) joined += (i ? "\n" : "") + pending[i];
    std::string redacted = redactor(joined);
    std::size_t start = 0;
    for (bool first = true;; first = false) {
      std::size_t lf = redacted.find('\n', start);
      std::string piece = redacted.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
      json::Object line;
      line.push_back("time", json::Value(first ? time : std::string()));
      line.push_back("level", json::Value(level));
      line.push_back("text", json::Value(piece));
      out.emplace_back(std::move(line));
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    pending.clear();
  };
  for (const std::string& line : text::split_lines(text)) {
    if (text::trim_space(line).empty()) continue;
    const text::Regex* pattern = &core_line_pattern();
    auto match = pattern->search(line);
    if (!match) {
      pattern = &app_line_pattern();
      match = pattern->search(line);
    }
    if (!match) {
      pending.push_back(line);
      continue;
    }
    // Must come before time and level are overwritten, because flush reads both for the record it
    // closes.
    if (!pending.empty()) flush();
    time = std::string(*match->group(*pattern->group_number("time")));
    // Brings both log formats to one form: 2024-05-01T10:00:00.123 becomes 2024-05-01 10:00:00.
    std::replace(time.begin(), time.end(), 'T', ' ');
    time = time.substr(0, 19);
    level = std::string(map_level(std::string(*match->group(*pattern->group_number("level")))));
    std::string message(*match->group(*pattern->group_number("text")));
    // Rewrites the older wording 线路 to 链路. This has to precede the alarm test below, which looks
    // for the new wording only.
    for (std::string_view category : {"tarvel.exit_guard", "tarvel.claude_monitor"}) {
      std::string old_start = std::string(category) + ": 线路 ";
      if (message.starts_with(old_start)) {
        message = std::string(category) + ": 链路 " + message.substr(old_start.size());
        break;
      }
    }
    if (level == "info" && message.starts_with("tarvel.exit_guard: 链路 ") && message.find("：报警：出口") != std::string::npos) {
      level = "warning";
    }
    // Undoes escaping in two passes, quotes first and then doubled backslashes: a backslash before
    // a quote is dropped, and two backslashes become one.
    std::string unescaped;
    for (std::size_t i = 0; i < message.size(); ++i) {
      if (message[i] == '\\' && i + 1 < message.size() && message[i + 1] == '"') {
        unescaped.push_back('"');
        ++i;
      } else {
        unescaped.push_back(message[i]);
      }
    }
    message.clear();
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
      message.push_back(unescaped[i]);
      if (unescaped[i] == '\\' && i + 1 < unescaped.size() && unescaped[i + 1] == '\\') ++i;
    }
    pending.push_back(message);
  }
  if (!pending.empty()) flush();
  return out;
}

// Accepts only the sources app and core. A file that cannot be read is no failure: the reply has
// no lines and missing set to true.
std::expected<json::Value, AppError> read_logs(std::string_view source, const LogRedactor& redactor) {
  std::string name;
  if (source == "app") {
    name = "tarvel.log";
  } else if (source == "core") {
    name = "core.log";
  } else {
    return std::unexpected(AppError::refused("未知的日志来源。"));
  }
  auto bytes = sys::read_file_tail((settings::data_dir() / "logs" / name).string(), 256000);
  if (!bytes) return reply(source, {}, true);
  std::string text = hide_private_keys(redactor, text::utf8_lossy(*bytes));
  std::vector<std::string> lines = text::split_lines(text);
  // Keeps the last 300 lines; of 450 the first 150 go. Key blocks are hidden before this cut, as a
  // block that lost its BEGIN line would no longer match.
  std::size_t first = lines.size() > 300 ? lines.size() - 300 : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) joined += (i > first ? "\n" : "") + lines[i];
  return reply(source, parse_log_lines(joined, redactor), false);
}

std::expected<std::string, AppError> local_time_text(std::int64_t seconds) {
  // Years 1 to 9999.
  if (seconds < -62135596800LL || seconds > 253402300799LL) return std::unexpected(AppError::refused(std::string(kBadMoment)));
  sys::LocalTime t = sys::to_local_time(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
  // Fixed widths with leading zeros make text order the same as time order, which read_event_logs
  // relies on.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::expected<json::Value, AppError> read_event_logs(std::int64_t at, const LogRedactor& redactor) {
  // Clamps instead of overflowing. A clamped value lies far outside the range local_time_text
  // accepts, so such a moment is refused.
  auto saturating = [](std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
  };
  auto lower = local_time_text(saturating(at, -300));
  if (!lower) return std::unexpected(lower.error());
  auto upper = local_time_text(saturating(at, 300));
  if (!upper) return std::unexpected(upper.error());
  // Compared with the message as it stands in the file, before parse_log_lines rewrites its
  // wording.
  static constexpr std::string_view kPrefixes[] = {"tarvel.timeline:",  "tarvel.exit_guard:", "tarvel.claude_monitor:",
                                                   "tarvel.engine:",    "tarvel.shell: 上次 Tarvel",
                                                   "tarvel.platform.system_proxy:"};
  std::vector<fs::path> files;
  // From 14 down to 1 and then the unnumbered log; the lines are not sorted later, so this is
  // their order in the reply.
  for (int n = 14; n >= 1; --n) files.push_back(settings::data_dir() / "logs" / ("tarvel.log." + std::to_string(n)));
  files.push_back(settings::data_dir() / "logs" / "tarvel.log");
  json::Array lines;
  for (const fs::path& file : files) {
    auto read = sys::read_file_head(file.string(), 1'100'000);
    if (!read) {
      // A log that cannot be opened (missing, not ours to read, no regular file) is skipped;
      // one that opened and then failed to read fails the search.
      const sys::IoErrorKind kind = read.error().kind();
      if (kind == sys::IoErrorKind::NotFound || kind == sys::IoErrorKind::PermissionDenied ||
          !read.error().os_code()) {
        continue;
      }
      return std::unexpected(AppError::io(read.error()));
    }
    const std::string& bytes = *read;
    std::string text = hide_private_keys(redactor, text::utf8_lossy(bytes));
    for (std::size_t start = 0; start < text.size();) {
      std::size_t lf = text.find('\n', start);
      std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
      start = lf == std::string::npos ? text.size() : lf + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The stamp is the first 19 bytes. A shorter line has none, and a continuation byte right
      // after them would mean the cut falls inside a character.
      if (line.size() < 19 || (line.size() > 19 && (static_cast<unsigned char>(line[19]) & 0xC0) == 0x80)) continue;
      std::string_view stamp(line.data(), 19);
      // Both ends belong to the window: for 12:00:00 it runs from 11:55:00 to 12:05:00.
      if (stamp < *lower || stamp > *upper) continue;
      auto match = app_line_pattern().search(line);
      if (!match) continue;
      std::string_view message = *match->group(*app_line_pattern().group_number("text"));
      if (std::none_of(std::begin(kPrefixes), std::end(kPrefixes), [&](std::string_view p) { return message.starts_with(p); })) {
        continue;
      }
      // Each line is parsed by itself, so continuation lines, which carry no stamp, do not appear
      // among the events.
      for (auto& parsed : parse_log_lines(line, redactor)) lines.push_back(std::move(parsed));
    }
  }
  return reply("events", std::move(lines), false);
}

std::expected<json::Value, AppError> logs_query(const json::Value& payload, const LogRedactor& redactor) {
  const json::Value* source = payload.get("source");
  // A missing or non-text source means the core log.
  std::string name = source != nullptr && source->is_string() ? source->as_string() : "core";
  if (name == "events") {
    const json::Value* at = payload.get("at");
    std::int64_t moment = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    // A whole number of the signed range names a moment; anything else, 2^63 and more
    // included, means now.
    if (at != nullptr && at->kind() == json::Kind::I64) moment = at->as_i64();
    if (at != nullptr && at->kind() == json::Kind::U64 && at->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      moment = static_cast<std::int64_t>(at->as_u64());
    }
    return read_event_logs(moment, redactor);
  }
  return read_logs(name, redactor);
}

}  // namespace tarvel::core
