// How the previous run of the desktop application ended, learnt at the next start from the
// system's event records.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::diagnostics {

struct PreviousRun {
  std::uint32_t pid = 0;
  std::int64_t started_ms = 0;
  std::optional<std::string> executable;  // none: no marker was read
};

// Records the exception events and logs the warning of what the event records say of the
// previous run; true when it ended for lack of memory.
bool detect_previous_crash(const PreviousRun& previous, std::int64_t now_ms);

struct ApplicationErrorFinding {
  std::string code;                   // "0x" and lower-case digits
  std::optional<std::string> offset;  // digits as the event gives them
};

struct LowMemoryFlags {
  bool event_2004 = false;
  bool event_26 = false;
};

// "YYYY-MM-DDTHH:MM:SS.mmmZ"; none outside years 1 to 9999.
std::optional<std::string> format_event_time(std::int64_t ms);
// The digits after "0x"/"0X" of a 3 to 18 character hex text.
std::optional<std::string> parse_hex_text(std::string_view value);
// The value of the first line whose label (before ":" or "：") is one of `labels`.
std::optional<std::string> find_event_field(std::string_view event, std::initializer_list<std::string_view> labels);
// The page's events in the order of the text.
std::vector<std::string> split_events(std::string_view page);
// The name the system's records give a process of this executable.
std::string recorded_process_name(std::string_view executable);

bool parse_application_error_events(std::string_view page, std::uint32_t pid, std::string_view executable,
                                    std::optional<ApplicationErrorFinding>& finding);
bool parse_low_memory_events(std::string_view page, LowMemoryFlags& flags);

// The tool's output as text: a byte-order mark picks UTF-8 or UTF-16 BE/LE; without one
// it is UTF-16LE.
std::string decode_tool_output(std::string_view bytes);

// Runs the query page by page until the parser is satisfied, a page is not full, the tool
// fails or the deadline passes.
void query_event_log(std::string_view log_name, const std::string& query,
                     std::chrono::steady_clock::time_point deadline, const std::filesystem::path& tool,
                     const std::filesystem::path& bookmark, const std::function<bool(std::string_view)>& parser);

// The event-record tool of this platform; none when there is none.
std::optional<std::filesystem::path> event_log_tool();

}  // namespace tarvel::diagnostics
