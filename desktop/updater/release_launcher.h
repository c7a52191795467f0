// An ordinary start hands over to the release that the update channel marks active.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/settings/app_error.h"

namespace tarvel::updater {

// What the hand-over reads of this process and how it starts the other program.
struct HandoverProcess {
  // The command-line arguments after the program name, as the system passed them.
  std::vector<std::string> arguments;
  // Administrator rights (root here): such a start never hands over.
  bool admin = false;
  std::function<std::expected<std::filesystem::path, settings::AppError>()> current_program;
  // Starts argv[0] with the rest as its arguments, detached and not waited for.
  std::function<std::expected<void, settings::AppError>(const std::vector<std::string>& argv)> start;
};
// This process, with a start in a process group of its own, not tied to this process.
HandoverProcess this_process();

// True when the active release was started in this process's place, with this start's
// arguments followed by --update-child.
std::expected<bool, settings::AppError> run_update_child(const HandoverProcess& process);
std::expected<bool, settings::AppError> run_update_child();

}  // namespace tarvel::updater
