// The processes of this user's session that run a given program, their command lines, and
// ending one of them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::browser {

// Processes of the same user whose program is exactly `executable`; the error text when
// the process list cannot be read.
std::expected<std::vector<std::uint32_t>, std::string> find_session_processes(const std::filesystem::path& executable);

// The arguments joined with blanks; empty when the process cannot be read.
std::string read_process_command_line(std::uint32_t pid);
// The arguments as the process was started with them, never split again from a joined
// text; none when the process cannot be read.
std::optional<std::vector<std::string>> read_process_command_line_args(std::uint32_t pid);

// Asks the process to end, ends it by force once `wait_seconds` have passed, and waits as
// long again for it to go. True when it has gone.
bool terminate_process(std::uint32_t pid, double wait_seconds);

}  // namespace tarvel::browser
