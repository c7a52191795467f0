// Work that needs administrator rights. On Linux nothing the unprivileged side writes is
// ever run as root: the one elevated program is the installed helper `bin/tarvel-elevated`,
// which knows a fixed table of actions and checks their plain arguments itself. On Windows
// PowerShell scripts and the installed application go through the elevation prompt.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/platform/powershell.h"
#include "desktop/settings/app_error.h"

namespace tarvel::platform {

using settings::AppError;

#ifdef _WIN32
// The script run by the system's PowerShell through the elevation prompt, waited for
// without a time-out: its exit code, none when the user declined the prompt.
std::expected<std::optional<std::uint32_t>, AppError> run_elevated_powershell(std::string_view script);
// One start through the shell with the launch's verb, hidden, waited for: the same outcomes.
std::expected<std::optional<std::uint32_t>, AppError> shell_launch_and_wait(const ShellLaunch& launch);
#else
inline constexpr std::chrono::minutes kElevatedRunLimit{10};

std::filesystem::path elevated_helper_path();

// The helper's exit code as it reported it on its last output line ("exit N"); none when
// the user declined the prompt. An elevator still the user's after `limit` (its prompt
// unanswered) is killed (timed out); the helper running as root cannot be, and what it
// reports when it ends is the result.
std::expected<std::optional<std::uint32_t>, AppError> run_elevated(std::string_view action,
                                                                   const std::vector<std::string>& arguments,
                                                                   std::chrono::milliseconds limit = kElevatedRunLimit);
#endif

// On Windows: only the copy installed under Program Files starts itself again through the
// elevation prompt; true when the elevated instance was started. Elsewhere always false,
// and nothing is started: an elevated window would trust a data folder the user can
// write; capture goes through the service instead.
bool relaunch_elevated(const std::vector<std::string>& arguments);
// Whether relaunch_elevated can start anything on this system: on Windows, not on Linux.
bool can_relaunch_elevated();

}  // namespace tarvel::platform
