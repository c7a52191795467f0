// The path of the running program.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/settings/app_error.h"

namespace tarvel::platform {

std::expected<std::filesystem::path, settings::AppError> running_executable_path();
// The file extensions that mark a program a user may pick ("exe" on Windows); none where
// programs carry no extension.
std::vector<std::string> program_file_extensions();

}  // namespace tarvel::platform
