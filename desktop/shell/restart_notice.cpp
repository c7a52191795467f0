/*
 * Composes the restart notice, parks it in the shared pending slot and sends it to the backend
 * once the window has focus. Both functions that touch the slot do so under its mutex.
 */
#include "desktop/shell/restart_notice.h"

namespace tarvel::shell {

std::string restart_notice_text(bool out_of_memory, bool startup_succeeded) {
  std::string text = "Tarvel 上次意外退出，已自动重启。";
  if (out_of_memory) text += "系统内存不足。";
  if (!startup_succeeded) text += "网络状态未完全恢复，请查看日志。";
  return text;
}

void show_restart_notice(const std::optional<std::shared_future<bool>>& crash_check, bool startup_succeeded,
                         PendingMessage& pending, Backend& backend,
                         const std::function<std::optional<bool>()>& window_has_focus) {
  bool out_of_memory = false;
  if (crash_check && crash_check->valid()) {
    try {
      // Blocks until the check has finished, and rethrows whatever exception it stored.
      out_of_memory = crash_check->get();
    } catch (...) {
      out_of_memory = false;  // a check that failed tells nothing
    }
  }
  {
    // The scope releases the mutex before delivery, which locks it again; std::mutex is not
    // recursive.
    std::lock_guard lock(pending.mutex);
    pending.text = restart_notice_text(out_of_memory, startup_succeeded);
  }
  // An unknown focus counts as none, so the text stays pending.
  std::optional<bool> focused = window_has_focus ? window_has_focus() : std::nullopt;
  if (focused && *focused) deliver_pending_message(pending, backend);
}

void deliver_pending_message(PendingMessage& pending, Backend& backend) {
  std::optional<std::string> text;
  {
    std::lock_guard lock(pending.mutex);
    text.swap(pending.text);
  }
  if (text) backend.set_status_message(*text);
}

}  // namespace tarvel::shell
