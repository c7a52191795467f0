#pragma once

#include <span>
#include <string_view>

namespace tarvel::tools {

// tarvel-api bridge --ui DIR [--port N] [--start-hidden] [--log FILE] [--dialog-answer PATH]
//                   [--stand-ins FILE] [--real-slot NAME]... | --list-actions
int bridge_main(std::span<const std::string_view> args);

}  // namespace tarvel::tools
