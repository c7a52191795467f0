// The processes of this user's session that run a given program, their command lines, and
// ending one of them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::browser {

// Processes of the same user whose program is exactly `executable`; the error text when
// the process list cannot be read.
std::expected<std::vector<std::uint32_t>, std::string> find_session_processes(const std::filesystem::path& executable);

// The arguments joined with blanks; empty when the process cannot be read.
std::string read_process_command_line(std::uint32_t pid);
// The arguments as the process was started with them; a process that rewrote its title
// into one blank-joined command line (Chrome's helpers) gives that text's words. None when
// the process cannot be read.
std::optional<std::vector<std::string>> read_process_command_line_args(std::uint32_t pid);

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string image_name;
};
// Every process of the machine, by its program's file name.
std::expected<std::vector<ProcessEntry>, std::string> query_system_processes();
// Their programs' file names alone, for a check that only asks what runs; a process that
// runs under another name than its file's (a program started through a versioned link, a
// script host that set its title) gives that name too.
std::expected<std::vector<std::string>, std::string> running_image_names();

// The arguments after the program, up to a "--"; none for a browser's helper process
// (`--type=`) or a headless one, which no user sees.
std::optional<std::vector<std::string>> process_command_line_args(std::uint32_t pid);
// The region override the process was started with: none when it cannot be read or is a
// helper; empty when it has none, an invalid one or two different ones.
std::optional<std::string> process_override_country(std::uint32_t pid);
// The upper-case country code, or empty for anything that is not one.
std::string parse_country_code(std::string_view text);

// Asks the process to end, ends it by force once `wait_seconds` have passed, and waits as
// long again for it to go. True when it has gone.
bool terminate_process(std::uint32_t pid, double wait_seconds);

}  // namespace tarvel::browser
