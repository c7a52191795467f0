// Work that needs administrator rights. Nothing the unprivileged side writes is ever run
// as root: the one elevated program is the installed helper `bin/tarvel-elevated`, which
// knows a fixed table of actions and checks their plain arguments itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/settings/app_error.h"

namespace tarvel::platform {

using settings::AppError;

inline constexpr std::chrono::minutes kElevatedRunLimit{10};

std::filesystem::path elevated_helper_path();

// The helper's exit code as it reported it on its last output line ("exit N"); none when
// the user declined the prompt. The elevator is killed after `limit` (timed out).
std::expected<std::optional<std::uint32_t>, AppError> run_elevated(std::string_view action,
                                                                   const std::vector<std::string>& arguments,
                                                                   std::chrono::milliseconds limit = kElevatedRunLimit);

// Always false here, and nothing is started: an elevated window would trust a data
// folder the user can write; capture goes through the service instead.
bool relaunch_elevated(const std::vector<std::string>& arguments);
// Whether relaunch_elevated can start anything on this system (not here).
bool can_relaunch_elevated();

}  // namespace tarvel::platform
