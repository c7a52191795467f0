// What an earlier run may have left behind and a new start clears before the window:
// core processes still running in our folders, and the cores' run folders.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvel::shell {

// "<data>/run", "<app>/data/run-" and "tarvel-delay-", compared exactly: paths here are
// case-sensitive, so a folder of another name is never taken for ours.
std::vector<std::string> leftover_core_markers(const std::filesystem::path& data_folder,
                                               const std::filesystem::path& app_folder);
bool is_leftover_core(const std::string& command_line, const std::vector<std::string>& markers);

// Ends this user's processes of `core` whose command line holds a marker; each one logs a
// WARN line. The error text when the process list cannot be read.
std::expected<void, std::string> end_leftover_cores(const std::filesystem::path& core,
                                                    const std::vector<std::string>& markers);

// Every subfolder of <data>/run and every "run-" subfolder of <app>/data, with its content;
// files and links stay, failures are ignored.
void remove_core_run_folders(const std::filesystem::path& data_folder, const std::filesystem::path& app_folder);

}  // namespace tarvel::shell
