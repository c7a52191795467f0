// The application object's handle on the main window and the process: page events,
// showing the window, quitting and restarting, native file dialogs.
#pragma once

#include <atomic>
#include <expected>
#include <string_view>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/api/state/event_emitter.h"
#include "desktop/shell/bridge_commands.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/restart_notice.h"

namespace tarvel::shell {

// What the window host shares with the start and the event loop.
struct ShellCells {
  std::atomic<bool> exiting{false};
  std::atomic<bool> tray_present{false};
  std::mutex restart_mutex;
  std::optional<bool> restart_request;  // present: start again; the value resumes the proxy
  std::shared_ptr<PendingMessage> pending_message = std::make_shared<PendingMessage>();
};

class ShellWindowHost final : public api::EventEmitter {
 public:
  ShellWindowHost(std::shared_ptr<MainWindow> window, std::shared_ptr<TrayVisibility> tray,
                  std::shared_ptr<ShellCells> cells);

  void show_main_window();
  // Shows the window without raising it and tells the page it left the tray.
  bool show_window_only();
  // The window gained the focus: a visible window is out of the tray, and a waiting
  // status text goes to the status line.
  void focus_gained(Backend& backend);
  const std::shared_ptr<MainWindow>& window() const { return window_; }
  // A close of the main window: hidden to the tray, a quit question to the page while the
  // core runs, else the end of the application.
  void close_requested(Backend& backend);
  // The window was mapped or changed state: a visible window is not in the tray.
  void window_shown();
  // One warning box at a time; a request while one is open is dropped.
  void show_message_once(std::string_view text);
  // The Chrome shortcut (or chrome.exe) the user picks, the link itself; none on a cancel.
  std::expected<std::optional<std::filesystem::path>, std::string> pick_chrome_shortcut() override;
  void push_ui_event(std::string_view name, const json::Value& detail) override;
  void quit_request() override;
  void restart_request(bool resume_proxy) override;
  void show_alert(std::string_view text) override { show_message_once(text); }
  std::optional<std::filesystem::path> save_file_dialog(const settings::FileDialogRequest& options) override;
  std::optional<std::filesystem::path> open_file_dialog(const settings::FileDialogRequest& options) override;

 private:
  std::shared_ptr<MainWindow> window_;
  std::shared_ptr<TrayVisibility> tray_;
  std::shared_ptr<ShellCells> cells_;
};

}  // namespace tarvel::shell
