// The whole entry of the desktop executable: the command line, the data folder override,
// then exactly one mode.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/shell/embedded_assets.h"
#include "desktop/shell/launch_args.h"

namespace tarvel::shell {

inline constexpr int kBadCommandLineExitCode = 2;

// What the modes call in the neighbouring subsystems; tests put fakes in their place.
struct ModeServices {
  std::function<std::expected<void, settings::AppError>(const std::string& worker, const std::optional<std::string>& source,
                                                        const std::optional<std::string>& reply)>
      run_shortcut_worker_mode;
  std::function<std::expected<json::Value, settings::AppError>()> unbind_chrome_shortcut;
  std::function<std::expected<std::optional<json::Value>, settings::AppError>()> read_chrome_shortcut_binding;
  std::function<std::expected<void, settings::AppError>(const std::optional<std::string>& chrome_exe,
                                                        const std::vector<std::string>& chrome_args,
                                                        const std::optional<std::string>& working_dir, bool bound)>
      run_chrome_icon_mode;
  std::function<std::expected<void, std::string>(const std::string& report_path)> run_self_check;
  std::function<std::expected<void, settings::AppError>(const std::string& job_path)> run_update_worker;
  std::function<std::expected<bool, settings::AppError>()> run_update_child;
  // The windowed start after the hand-over: single instance, start-up and the window.
  std::function<int(const LaunchArgs& args)> windowed_start;
};

// The real services; the self-check reads `page_assets`.
ModeServices default_mode_services(std::span<const EmbeddedAsset> page_assets);

// A worker mode's result as the exit code: 0, or its text and a line feed on standard error and 1.
int finish_mode(const std::expected<void, std::string>& result);

// `args` are the arguments after the program name.
int desktop_main(std::span<const std::string> args, const ModeServices& services);
int desktop_main(std::span<const std::string> args);

}  // namespace tarvel::shell
