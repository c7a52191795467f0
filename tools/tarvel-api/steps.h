#pragma once

#include <span>
#include <string_view>

namespace tarvel::tools {

// tarvel-api steps [--fakes FILE] [--no-window] [--real-engine] [--real-slot NAME]... [--app-dir DIR] STEP...
int steps_main(std::span<const std::string_view> args);

}  // namespace tarvel::tools
