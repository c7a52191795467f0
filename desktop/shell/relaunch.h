// Starting the program again after a restart request.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarvel::shell {

// The arguments of the new instance: the data folder, --restart and, when asked, --resume-proxy.
std::vector<std::string> restart_arguments(const std::filesystem::path& data_folder, bool resume_proxy);

// Starts the running executable with `args` and does not wait for it; a failure is ignored.
void start_own_executable(const std::vector<std::string>& args);

}  // namespace tarvel::shell
