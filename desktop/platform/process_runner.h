// Running a prepared program to its end: optional input, collected output, a time-out
// after which the program and everything it started are killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/sys/io_error.h"
#include "common/sys/process.h"

namespace tarvel::platform {

// A run that ended by itself within its time-out. The bytes are not decoded here.
// (Named with a suffix: `stdout` and `stderr` are macros of the C library.)
struct CommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;  // empty unless standard error was captured
  std::int32_t exit_code = 0;
};

// Standard input is a pipe fed with `input` when given, else the null device; standard
// output is always collected; standard error is collected when asked, else the null
// device. The program leads its own process group. Failures: the error of the start,
// of the exit check, or one of kind timed out when the time-out passed (the group is
// then killed, and output read so far is dropped). A program this user cannot kill (one
// that has become another user's) is waited for past the time-out, and its own end is
// the result.
std::expected<CommandOutput, sys::IoError> run_command(const sys::Command& command, std::optional<std::string> input,
                                                       bool capture_stderr, std::chrono::milliseconds timeout);

}  // namespace tarvel::platform
