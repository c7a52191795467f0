/*
 * Builds the argument list for a restart; the data folder stays one element, even with spaces in
 * it.
 */
#include "desktop/shell/relaunch.h"

namespace tarvel::shell {

std::vector<std::string> restart_arguments(const std::filesystem::path& data_folder, bool resume_proxy) {
  std::vector<std::string> args{"--home", data_folder.string(), "--restart"};
  if (resume_proxy) args.emplace_back("--resume-proxy");
  return args;
}

}  // namespace tarvel::shell
