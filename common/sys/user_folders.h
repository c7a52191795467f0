// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config.
#pragma once

#include <filesystem>

namespace tarvel::platform {

std::filesystem::path user_config_folder();

}  // namespace tarvel::platform
