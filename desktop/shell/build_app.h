// The windowed application from a prepared application object: the bridge, the main window
// and its host, the event loop, and what must happen after it.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/backend.h"
#include "desktop/shell/launch_args.h"
#include "desktop/shell/main_window.h"

namespace tarvel::shell {

// What the start hands to build_app.
struct LaunchOptions {
  std::string expected_ui;
  std::optional<std::string> tray_tun;
  std::optional<std::string> update_ready;
  std::optional<std::string> ready_version;
  bool start = false;
  bool restart = false;
  bool resume_listeners = false;
  bool recover = false;
  bool resume_proxy = false;
  bool resume_app_capture = false;
  bool autostart = false;
  bool start_hidden = false;  // --tray or --autostart, else --recover
  bool automation = false;

  friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

LaunchOptions launch_options_from(const LaunchArgs& args, std::optional<std::string> ready_version = std::nullopt);

// The options of the first build_app of this process, kept for the page's mount report.
const LaunchOptions* stored_launch_options();

// The main window as the application shows it: title, policy, the bridge script with `key`.
WindowOptions main_window_options(const std::string& key, bool hidden, std::filesystem::path web_data_dir,
                                  std::string background);

// On the main thread, after init_toolkit; returns the process exit code. `crash_check` is
// the check of how the previous run ended, when one runs.
int build_app(std::shared_ptr<Backend> backend, const LaunchOptions& options,
              std::optional<std::shared_future<bool>> crash_check = std::nullopt);

}  // namespace tarvel::shell
