// tarvel-eventlog: the event-record tool of the crash detection on this platform. It takes
// the system tool's arguments (qe LOG /q:QUERY /rd:true /f:text /uni:true /c:N /sbm:FILE
// [/bm:FILE]) and answers from the kernel log (/dev/kmsg, or --kmsg FILE) in the text form,
// UTF-16LE without a mark, newest event first. Only the crash detection's two query shapes
// are understood; any other query, or an unreadable source, exits with 1.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/sys/files.h"
#include "desktop/diagnostics/kernel_events.h"
#include "desktop/platform/utf16.h"

namespace {

using tarvel::diagnostics::KernelEvent;

// Seconds since 1970 at boot ("btime" of /proc/stat).
std::optional<std::int64_t> boot_time() {
  std::istringstream stat(tarvel::sys::read_whole_file("/proc/stat").value_or(std::string()));
  for (std::string line; std::getline(stat, line);) {
    if (line.starts_with("btime ")) {
      std::int64_t value = 0;
      auto [end, error] = std::from_chars(line.data() + 6, line.data() + line.size(), value);
      if (error == std::errc()) return value;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> read_records(const std::string& file) {
  std::vector<std::string> records;
  if (!file.empty()) {
    auto text = tarvel::sys::read_whole_file(file);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) records.push_back(line);
    return records;
  }
  auto kernel = tarvel::sys::read_device_records("/dev/kmsg");
  if (!kernel) return std::nullopt;
  return std::move(*kernel);
}

std::optional<std::size_t> read_bookmark(const std::string& path) {
  std::istringstream in(tarvel::sys::read_file_limited(path, 4096).value_or(std::string()));
  std::size_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string kmsg;
  if (args.size() >= 2 && args[0] == "--kmsg") {
    kmsg = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 3 || args[0] != "qe") return 1;
  std::string log = args[1], query_text, save_bookmark, bookmark;
  std::size_t count = 0;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("/q:")) query_text = a.substr(3);
    else if (a.starts_with("/c:")) std::from_chars(a.data() + 3, a.data() + a.size(), count);
    else if (a.starts_with("/sbm:")) save_bookmark = a.substr(5);
    else if (a.starts_with("/bm:")) bookmark = a.substr(4);
    else if (a != "/rd:true" && a != "/f:text" && a != "/uni:true") return 1;
  }
  auto query = tarvel::diagnostics::parse_event_query(log, query_text);
  auto booted = boot_time();
  auto records = read_records(kmsg);
  if (!query || !booted || !records || count == 0) return 1;

  std::vector<KernelEvent> events;
  for (const std::string& line : *records) {
    auto record = tarvel::diagnostics::parse_kmsg_record(line);
    if (!record) continue;
    std::int64_t ms = *booted * 1000 + static_cast<std::int64_t>(record->microseconds / 1000);
    auto event = tarvel::diagnostics::kernel_event_of(record->message, ms);
    if (event && tarvel::diagnostics::query_matches(*query, *event)) events.push_back(std::move(*event));
  }
  // Newest first; of two at the same time, the later record.
  std::reverse(events.begin(), events.end());
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.time_ms > b.time_ms; });

  std::size_t start = 0;
  if (!bookmark.empty()) start = read_bookmark(bookmark).value_or(0);
  start = std::min(start, events.size());
  std::size_t end = std::min(events.size(), start + count);
  std::string text;
  for (std::size_t i = start; i < end; ++i) text += tarvel::diagnostics::event_text(events[i], i - start + 1);
  if (!save_bookmark.empty()) {
    std::ofstream out(save_bookmark, std::ios::trunc);
    out << end;
    if (!out) return 1;
  }
  std::vector<std::uint8_t> bytes = tarvel::platform::utf16le_bytes(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
