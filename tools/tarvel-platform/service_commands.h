// The TUN service call and service file commands of tarvel-platform.
#pragma once

#include <string>
#include <vector>

namespace tarvel::tools {

// The folder that stands for the desktop executable's (`--app-dir DIR`).
void set_service_app_dir(std::string dir);

// `service ...`; returns the exit status, or -1 for a command line it does not know.
int service_command(const std::vector<std::string>& args);

}  // namespace tarvel::tools
