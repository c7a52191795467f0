// The system's OpenSSH client run for one cloud device: a fixed command line that never
// prompts, a request on standard input, a time-out, and the one JSON object the server
// printed or a message that tells the user what to do.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "desktop/platform/process_runner.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

// The first DIR/ssh along PATH that is a regular file with execute permission; none when
// PATH is unset or holds none.
std::optional<std::filesystem::path> find_ssh_executable();

struct RunFailure {
  bool timed_out = false;
  std::string message;
};

// Runs argv[0] with the other elements as arguments, `input` written to its standard input
// and then closed, both outputs collected, killed after `timeout_seconds` whole seconds.
std::expected<platform::CommandOutput, RunFailure> run_with_stdin_timeout(const std::vector<std::string>& argv,
                                                                          const std::string& input,
                                                                          double timeout_seconds);

// The client's command line for `device` (validated) and `command`.
std::vector<std::string> ssh_arguments(const json::Value& device, const std::string& command,
                                       const std::filesystem::path& ssh);

// Runs `command` on the device's server with `input` on its standard input.
std::expected<json::Value, settings::AppError> run_ssh(const json::Value& device, const std::string& command,
                                                       const std::string& input, double timeout_seconds,
                                                       const std::optional<std::filesystem::path>& ssh);

}  // namespace tarvel::imports
