// The service pipe commands of tarvel-platform.
#pragma once

#include <string>
#include <vector>

namespace tarvel::tools {

// `pipe call OP [PAYLOAD]`, `pipe session`, `pipe status`; returns the exit status, or -1
// for a command line it does not know.
int pipe_command(const std::vector<std::string>& args);

}  // namespace tarvel::tools
