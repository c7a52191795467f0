// The path of the running program.
#pragma once

#include <expected>
#include <filesystem>

#include "desktop/settings/app_error.h"

namespace tarvel::platform {

std::expected<std::filesystem::path, settings::AppError> running_executable_path();

}  // namespace tarvel::platform
