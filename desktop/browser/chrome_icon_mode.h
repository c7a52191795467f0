// What the bound Chrome icon starts: Chrome, with the exit's region when Tarvel can vouch for it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "desktop/settings/app_error.h"

namespace tarvel::browser {

std::expected<void, settings::AppError> run_chrome_icon_mode(const std::optional<std::string>& chrome_exe,
                                                             const std::vector<std::string>& chrome_args,
                                                             const std::optional<std::string>& working_dir, bool bound);

}  // namespace tarvel::browser
