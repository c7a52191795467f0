#pragma once

#include <span>
#include <string_view>

namespace tarvel::tools {

// tarvel-api drive [--app-dir DIR] [--stand-ins FILE] [--calls FILE] [--manual-clock] [--real-engine]
//                   [--real-slot NAME]...
int drive_main(std::span<const std::string_view> args);

}  // namespace tarvel::tools
