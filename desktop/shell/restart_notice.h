// The notice after an automatic restart: why the previous run ended, shown once in the
// page's status line when the window has the focus, else at its next focus gain.
#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/shell/backend.h"

namespace tarvel::shell {

// A status text waiting for the window's next focus gain.
struct PendingMessage {
  std::mutex mutex;
  std::optional<std::string> text;
};

// "Tarvel 上次意外退出，已自动重启。" and the sentences for lack of memory and for a failed
// start-up action, joined with nothing between.
std::string restart_notice_text(bool out_of_memory, bool startup_succeeded);

// Waits for the crash check, leaves the notice in `pending` and delivers it at once when
// the window has the focus.
void show_restart_notice(const std::optional<std::shared_future<bool>>& crash_check, bool startup_succeeded,
                         PendingMessage& pending, Backend& backend,
                         const std::function<std::optional<bool>()>& window_has_focus);

// Hands a waiting text to the status line; taken under the lock, so it goes out once.
void deliver_pending_message(PendingMessage& pending, Backend& backend);

}  // namespace tarvel::shell
