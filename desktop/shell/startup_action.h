// What a start from the command line was asked to do next (a login start, a recovery, a
// restart, the elevated relaunch for TUN), sent as one action through the action entry;
// and the watch thread that sends it and then starts the scheduler.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/message_box.h"
#include "desktop/shell/backend.h"
#include "desktop/shell/build_app.h"
#include "desktop/shell/restart_notice.h"

namespace tarvel::shell {

// ready_version reads as a release older than this one: the first start after an update.
bool started_after_update(const LaunchOptions& options);

struct StartupAction {
  std::string action;
  json::Value payload;  // null: the action entry makes it an empty object
};
// The first matching row of the start-up table; none when there is nothing to do.
std::optional<StartupAction> choose_startup_action(const LaunchOptions& options);

// Runs the chosen action; true when there was nothing to do or it succeeded without asking
// for elevation. The elevated relaunch for TUN shows its failure in `boxes` (when given).
bool run_startup_action(Backend& backend, const LaunchOptions& options, settings::MessageBoxes* boxes);

struct WatchInputs {
  std::shared_ptr<Backend> backend;
  LaunchOptions options;
  // Shows the main window (show only) and marks it as out of the tray; true when shown.
  std::function<bool()> show_window;
  std::function<bool()> tray_refresh;
  std::shared_ptr<PendingMessage> pending_message;
  std::optional<std::shared_future<bool>> crash_check;
  // Whether the main window has the keyboard focus; none when that cannot be told.
  std::function<std::optional<bool>()> window_has_focus;
  std::shared_ptr<settings::MessageBoxes> boxes;
};

// The body of tarvel-watch: the start-up action (not after an update), the window after a
// failed login start, the notice after a recovery start, then the scheduler.
void run_watch_thread(const WatchInputs& inputs);

}  // namespace tarvel::shell
