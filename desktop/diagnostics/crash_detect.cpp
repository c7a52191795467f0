/*
 * Looks in the system's event records for the reason the previous run ended, then records and logs
 * what it found. detect_previous_crash builds a time window and runs two queries, one for
 * application errors and one for memory exhaustion, through query_event_log. That function decodes
 * each page of tool output and hands it to a parser, which splits it into events and reads
 * labelled fields in English or Chinese. The parsers leave their results in a finding and a set of
 * flags owned by detect_previous_crash, and their return value tells the paging loop whether to
 * stop. Both queries share one deadline and one bookmark file.
 */
#include "desktop/diagnostics/crash_detect.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "common/crypto/random.h"
#include "common/log/log.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "desktop/platform/process_runner.h"
#include "desktop/platform/utf16.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/profile_path.h"

namespace tarvel::diagnostics {
namespace {

namespace fs = std::filesystem;

// Used twice: as the count asked of the tool and as the measure of a full page. The two must
// agree, or paging would stop early or ask for a page too many.
constexpr int kPageSize = 32;
// Covers both queries together, so a slow first query leaves less time for the second.
constexpr auto kBudget = std::chrono::seconds(4);

// Searched for in text whose ASCII letters were lowered, so an English phrase with a capital here
// would never match.
constexpr std::string_view kLowMemoryPhrases[] = {
    "virtual memory minimum too low", "low on virtual memory", "out of virtual memory", "low virtual memory",
    "virtual memory is low", "insufficient virtual memory", "not enough virtual memory", "paging file is too small",
    "虚拟内存不足", "虚拟内存最小值太低", "虛擬記憶體不足", "虛擬記憶體最小值太低"};

const text::Regex& event_header() {
  static const text::Regex pattern = text::Regex::must("(?m)^(?:Event|事件)\\[\\d+\\][:：]");
  return pattern;
}

// Advances exactly as split_events does, so a page of n headers counts n here and gives n + 1
// pieces there.
std::size_t count_events(std::string_view page) {
  std::size_t count = 0;
  for (std::size_t at = 0; auto match = event_header().search(page, at);) {
    ++count;
    auto whole = *match->groups[0];
    at = whole.end > whole.begin ? whole.end : whole.begin + 1;
    if (at > page.size()) break;
  }
  return count;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// Removes the Windows long-path prefix, so that \\?\C:\a.exe and C:\a.exe compare as the same
// file.
std::string_view without_long_prefix(std::string_view path) {
  while (path.starts_with("\\\\?\\")) path.remove_prefix(4);
  return path;
}

// Accepts both separators whatever the platform. A path that ends in a separator gives an empty
// name, for which detect_previous_crash skips the application query.
std::string file_name_of(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Civil date of days since 1970-01-01 (Howard Hinnant's civil_from_days).
std::array<std::int64_t, 3> civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last and does not
  // shift the other months. For 1970-01-01, z = 719468 gives era 4, day 135080 of the era, year
  // 369 of the era and day 306 of that year.
  z += 719468;
  // Division truncates towards zero, so a negative z is lowered first to round down; otherwise the
  // day of the era would be negative.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Month 0 is March, so 10 and 11 are January and February, which belong to the next civil year;
  // hence the added year below. Day 306 gives mp = 10, that is 1 January, and 1969 becomes 1970.
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

std::string low_memory_text(const LowMemoryFlags& flags) {
  if (flags.event_2004 && flags.event_26) return "系统内存不足（事件 2004、26）";
  if (flags.event_2004) return "系统内存不足（事件 2004）";
  if (flags.event_26) return "系统内存不足（事件 26）";
  return {};
}

std::string describe_application_error(const ApplicationErrorFinding& finding) {
  if (!finding.offset) return fmt::format("异常代码 {}", finding.code);
  return fmt::format("异常代码 {}，偏移 0x{}", finding.code, *finding.offset);
}

// A new folder ".tmp" + six letters and digits in the system's temporary folder.
std::optional<fs::path> make_temp_folder() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) return std::nullopt;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<std::uint8_t, 6> bytes{};
    if (!crypto::try_fill_random_bytes(bytes)) return std::nullopt;
    std::string name = ".tmp";
    for (std::uint8_t b : bytes) name += kAlphabet[b % kAlphabet.size()];
    fs::path folder = base / name;
    // False without an error means that the folder already exists. It is never reused: the loop
    // draws another name, up to 16 times, while a real error ends the search.
    if (fs::create_directory(folder, error)) {
      fs::permissions(folder, fs::perms::owner_all, error);
      return folder;
    }
    if (error) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> format_event_time(std::int64_t ms) {
  constexpr std::int64_t kFirst = -62135596800000;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799999;   // 9999-12-31T23:59:59.999Z
  // Outside these bounds the year would not fit the four digits of the format.
  if (ms < kFirst || ms > kLast) return std::nullopt;
  // Rounds down for times before 1970: -1 ms gives day -1 with 86,399,999 ms left over, which is
  // 23:59:59.999 of 1969-12-31 and not a negative time of day.
  std::int64_t days = (ms >= 0 ? ms : ms - 86'399'999) / 86'400'000;
  std::int64_t rest = ms - days * 86'400'000;
  auto [y, m, d] = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, rest / 3'600'000, rest / 60'000 % 60,
                     rest / 1000 % 60, rest % 1000);
}

std::optional<std::string> parse_hex_text(std::string_view value) {
  // At most 18 characters means at most 16 digits, so a caller can convert the result to 64 bits
  // without overflow. Surrounding spaces are not accepted; find_event_field has trimmed them
  // already.
  if (value.size() < 3 || value.size() > 18 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return std::nullopt;
  std::string_view digits = value.substr(2);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return std::nullopt;
  }
  return std::string(digits);
}

// The order of the lines decides, not the order of the labels. ASCII letters in a label match in
// either case, other characters only exactly.
std::optional<std::string> find_event_field(std::string_view event, std::initializer_list<std::string_view> labels) {
  std::size_t start = 0;
  while (start <= event.size()) {
    std::size_t end = event.find('\n', start);
    std::string_view line = event.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t ascii = line.find(':');
    std::size_t wide = line.find("：");
    // npos is the largest value, so the minimum is the earlier of the colons present, and npos
    // only when the line has neither. Later colons stay in the value, as in "Path: C:\a.exe".
    std::size_t colon = std::min(ascii, wide);
    if (colon != std::string_view::npos) {
      std::string_view label = text::trim_space(line.substr(0, colon));
      // The full-width colon takes three bytes in UTF-8; skipping only one would leave broken
      // bytes at the start of the value.
      std::size_t after = colon + (colon == wide ? std::string_view("：").size() : 1);
      for (std::string_view wanted : labels) {
        if (equals_ascii_ci(label, wanted)) return std::string(text::trim_space(line.substr(after)));
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// The first piece is whatever precedes the first header, often empty, and the headers themselves
// are dropped. "Event[0]:A" followed on a new line by "Event[1]:B" gives "", "A" with its line
// feed, and "B". A page without headers comes back as one piece.
std::vector<std::string> split_events(std::string_view page) {
  std::vector<std::string> events;
  std::size_t piece = 0;
  for (std::size_t at = 0; at <= page.size();) {
    auto match = event_header().search(page, at);
    if (!match) break;
    auto whole = *match->groups[0];
    events.emplace_back(page.substr(piece, whole.begin - piece));
    piece = whole.end;
    // Moves on by at least one byte, so even an empty match could not stall the loop.
    at = whole.end > whole.begin ? whole.end : whole.begin + 1;
  }
  events.emplace_back(page.substr(piece));
  return events;
}

// Takes the first event that fits both the process and the executable and has a readable exception
// code. With the newest-first order of query_event_log this is the latest such crash. `finding` is
// untouched when nothing fits.
bool parse_application_error_events(std::string_view page, std::uint32_t pid, std::string_view executable,
                                     std::optional<ApplicationErrorFinding>& finding) {
  for (const std::string& event : split_events(page)) {
    auto pid_field = find_event_field(event, {"Faulting process id", "错误进程 ID", "故障进程 ID"});
    auto pid_digits = pid_field ? parse_hex_text(*pid_field) : std::nullopt;
    if (!pid_digits || pid_digits->size() > 16) continue;
    // Compared in 64 bits, so a larger number whose low half equals the pid is not mistaken for
    // it.
    std::uint64_t value = std::stoull(*pid_digits, nullptr, 16);
    if (value != pid) continue;
    // A path, when the event has one, decides alone: a different path rejects the event even if
    // the file names agree. The name is consulted only when the path is absent.
    if (auto path = find_event_field(event, {"Faulting application path", "错误应用程序路径", "故障应用程序路径"})) {
      if (!equals_ascii_ci(without_long_prefix(*path), without_long_prefix(executable))) continue;
    } else {
      auto name = find_event_field(event, {"Faulting application name", "错误应用程序名称", "故障应用程序名称"});
      if (!name) continue;
      std::string_view shown = *name;
      // Keeps what precedes the first comma of either kind: "Tarvel.exe, version: 1" becomes
      // "Tarvel.exe". Without a comma both searches give npos and the whole text stays.
      shown = shown.substr(0, std::min(shown.find(','), shown.find("，")));
      if (!equals_ascii_ci(text::trim_space(shown), recorded_process_name(executable))) continue;
    }
    auto code_field = find_event_field(event, {"Exception code", "异常代码"});
    auto code = code_field ? parse_hex_text(*code_field) : std::nullopt;
    if (!code) continue;
    ApplicationErrorFinding found{fmt::format("0x{}", text::ascii_lower(*code)), std::nullopt};
    if (auto offset = find_event_field(event, {"Fault offset", "Faulting offset", "错误偏移量", "故障偏移量", "故障偏移"})) {
      // An unreadable offset leaves the field empty but does not discard the finding.
      found.offset = parse_hex_text(*offset);
    }
    finding = std::move(found);
    return true;
  }
  return false;
}

// Flags are only ever set, so they add up over the pages of a query. The result is true only once
// both are set; until then the caller keeps reading pages, even though one flag is enough for its
// verdict.
bool parse_low_memory_events(std::string_view page, LowMemoryFlags& flags) {
  for (const std::string& event : split_events(page)) {
    auto source = find_event_field(event, {"Source", "来源"});
    auto id = find_event_field(event, {"Event ID", "事件 ID"});
    if (!source || !id) continue;
    // This source and number alone do not prove a memory shortage, so the event must also contain
    // one of the phrases.
    if (*source == "Application Popup" && *id == "26") {
      std::string lower = text::ascii_lower(event);
      for (std::string_view phrase : kLowMemoryPhrases) {
        if (lower.find(phrase) != std::string::npos) flags.event_26 = true;
      }
    }
    if (*source == "Microsoft-Windows-Resource-Exhaustion-Detector" && *id == "2004") flags.event_2004 = true;
  }
  return flags.event_2004 && flags.event_26;
}

std::string decode_tool_output(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return text::utf8_lossy(bytes.substr(3));
  bool big_endian = bytes.starts_with("\xFE\xFF");
  if (big_endian || bytes.starts_with("\xFF\xFE")) bytes.remove_prefix(2);
  std::u16string units;
  // Takes whole pairs only. An odd last byte is dropped here and shown as U+FFFD below: the bytes
  // "a", 0, "b" decode to "a" and that mark.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a));
  }
  std::string out = platform::utf8_from_utf16(units.data(), units.size());
  if (bytes.size() % 2 != 0) out += "\xEF\xBF\xBD";
  return out;
}

// Each call saves its position in the bookmark file, and calls after the first resume from it. The
// first page never reads the file, so a second query can use the same path without continuing the
// first one. Results reach the caller only through the parser's side effects; failures end the
// loop silently and keep what earlier pages gave.
void query_event_log(std::string_view log_name, const std::string& query, std::chrono::steady_clock::time_point deadline,
                     const fs::path& tool, const fs::path& bookmark, const std::function<bool(std::string_view)>& parser) {
  for (int page = 1;; ++page) {
    // Worked out anew for each page, since the time left is also the limit of that run of the
    // tool.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    sys::Command command;
    command.program = tool.string();
    command.args = {"qe", std::string(log_name), fmt::format("/q:{}", query), "/rd:true", "/f:text", "/uni:true",
                    fmt::format("/c:{}", kPageSize), fmt::format("/sbm:{}", bookmark.string())};
    if (page > 1) command.args.push_back(fmt::format("/bm:{}", bookmark.string()));
    auto ran = platform::run_command(command, std::nullopt, false, left);
    if (!ran || ran->exit_code != 0) return;
    std::string text = decode_tool_output(ran->stdout_bytes);
    if (parser(text)) return;
    // Checked after parsing, so the events of a last, partly filled page still count.
    if (count_events(text) < static_cast<std::size_t>(kPageSize)) return;
  }
}

// Takes the abnormal end as given and settles only its cause: every call records a "desktop"
// event, even when the lookup is skipped or finds nothing. Call it only for a run known to have
// ended uncleanly.
bool detect_previous_crash(const PreviousRun& previous, std::int64_t now_ms) {
  std::optional<ApplicationErrorFinding> finding;
  LowMemoryFlags flags;
  auto from = format_event_time(previous.started_ms);
  auto to = format_event_time(now_ms);
  auto tool = event_log_tool();
  if (previous.executable && from && to && tool) {
    // Process ids are reused, so the pid identifies the run only together with the time between
    // its start and now.
    std::string window = fmt::format("TimeCreated[@SystemTime>='{}' and @SystemTime<='{}']", *from, *to);
    auto deadline = std::chrono::steady_clock::now() + kBudget;
    if (auto folder = make_temp_folder()) {
      fs::path bookmark = *folder / "events.xml";
      std::string name = file_name_of(*previous.executable);
      // A quote would end the query's string and change the query.
      if (!name.empty() && text::is_valid_utf8(name) && name.find('"') == std::string::npos) {
        std::string query = fmt::format(
            "*[System[Provider[@Name='Application Error'] and EventID=1000 and {}] and EventData[Data=\"{}\"]]", window,
            name);
        query_event_log("Application", query, deadline, *tool, bookmark, [&](std::string_view page) {
          return parse_application_error_events(page, previous.pid, *previous.executable, finding);
        });
      }
      // Independent of the executable's name, so it runs even when the name was unfit for the
      // first query.
      std::string query = fmt::format(
          "*[System[((Provider[@Name='Microsoft-Windows-Resource-Exhaustion-Detector'] and EventID=2004) or "
          "(Provider[@Name='Application Popup'] and EventID=26)) and {}]]",
          window);
      query_event_log("System", query, deadline, *tool, bookmark,
                      [&](std::string_view page) { return parse_low_memory_events(page, flags); });
      std::error_code error;
      fs::remove_all(*folder, error);
    }
  }
  // Recorded in addition to the "desktop" event below, so one crash can leave two records.
  if (finding) settings::record_exception("windows_exception", finding->code);
  bool low = flags.event_2004 || flags.event_26;
  settings::record_exception("desktop", low ? "low_memory_exit" : "unclean_exit");
  if (log::enabled(log::Level::Warning)) {
    // Joins both causes when both are known: code 0xc0000005, offset 1a2b and event 2004 give
    // "异常代码 0xc0000005，偏移 0x1a2b，系统内存不足（事件 2004）".
    std::string detail;
    if (finding) detail = describe_application_error(*finding);
    if (low) {
      if (!detail.empty()) detail += "，";
      detail += low_memory_text(flags);
    }
    if (detail.empty()) detail = "原因未知";
    log::warning("tarvel_lib::shell", settings::escape_profile_path(fmt::format("上次 Tarvel 异常退出：{}", detail)));
  }
  return low;
}

}  // namespace tarvel::diagnostics
