/*
 * Turns window events and requests from the page or the application into actions on the main
 * window, the tray flag and the event loop. Where the window is shown, hidden or found visible,
 * set_tray_visibility updates the flag and posts its script through the window, so the page
 * follows. Quitting sets `exiting` before it ends the loop, and a restart leaves its request in
 * the cells first and then quits the same way.
 */
#include "desktop/shell/window_host.h"

#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "desktop/shell/message_boxes.h"
#include "desktop/shell/special_folders.h"

namespace tarvel::shell {

namespace {

// One flag for the whole process, not one per host, because the box runs on a detached thread that
// may outlive the host.
std::atomic<bool> g_message_open{false};

}  // namespace

void ShellWindowHost::close_requested(Backend& backend) {
  // The order of the checks matters: a quit under way must not end in the tray, and with a tray
  // the core may keep running, so it is not asked about.
  if (cells_->exiting) {
    quit_loop(0);
    return;
  }
  if (cells_->tray_present) {
    window_->hide();
    set_tray_visibility(*tray_, true, [this](std::string script) { window_->post_script(std::move(script)); });
    return;
  }
  if (backend.core_running()) {
    push_ui_event("tarvel-quit-request", json::Value());
    return;
  }
  cells_->exiting = true;
  quit_loop(0);
}

void ShellWindowHost::window_shown() {
  if (tray_->hidden && window_->is_visible()) {
    set_tray_visibility(*tray_, false, [this](std::string script) { window_->post_script(std::move(script)); });
  }
}

void ShellWindowHost::show_message_once(std::string_view text) {
  if (g_message_open.exchange(true)) return;
  // The thread gets its own copy of the text, since the caller's view may be gone before the box
  // opens.
  bool started = sync::spawn_detached_named("tarvel-message", [text = std::string(text)] {
    (void)sync::run_guarded("tarvel-message", [&] { make_message_boxes(true)->show_message_box(text, false); });
    g_message_open = false;
  });
  // Without a thread nobody else would clear the flag, and every later message would be dropped.
  if (!started) {
    g_message_open = false;
    log::error("tarvel_lib::shell", std::string("无法启动消息框线程：").append(text));
  }
}

std::expected<std::optional<std::filesystem::path>, std::string> ShellWindowHost::pick_chrome_shortcut() {
  if (!window_) return std::unexpected(std::string("窗口尚未就绪。"));
  auto desktop = desktop_folder();
  if (!desktop) return std::unexpected(desktop.error());
  settings::FileDialogRequest options;
  // What the binding accepts here: a desktop entry, or Chrome's or Chromium's program itself.
  options.filters.push_back(settings::FileDialogFilter{"Chrome 桌面启动项或程序 (*.desktop, chrome, chromium)",
                                                       {"desktop"}, {"chrome", "chromium"}});
  options.title = "选择 Chrome 的桌面启动项（.desktop）或 chrome 程序";
  options.start_folder = desktop->string();
  return window_->open_file_dialog(options);
}

ShellWindowHost::ShellWindowHost(std::shared_ptr<MainWindow> window, std::shared_ptr<TrayVisibility> tray,
                                 std::shared_ptr<ShellCells> cells)
    : window_(std::move(window)), tray_(std::move(tray)), cells_(std::move(cells)) {}

void ShellWindowHost::show_main_window() {
  window_->show();
  set_tray_visibility(*tray_, false, [this](std::string script) { window_->post_script(std::move(script)); });
}

bool ShellWindowHost::show_window_only() {
  window_->show_only();
  set_tray_visibility(*tray_, false, [this](std::string script) { window_->post_script(std::move(script)); });
  return true;
}

void ShellWindowHost::focus_gained(Backend& backend) {
  if (window_->is_visible()) {
    set_tray_visibility(*tray_, false, [this](std::string script) { window_->post_script(std::move(script)); });
  }
  deliver_pending_message(*cells_->pending_message, backend);
}

void ShellWindowHost::push_ui_event(std::string_view name, const json::Value& detail) {
  window_->post_script(ui_event_script(name, detail));
}

void ShellWindowHost::quit_request() {
  cells_->exiting = true;
  quit_loop(0);
}

void ShellWindowHost::restart_request(bool resume_proxy) {
  {
    // The request is stored before the loop is told to end, so it is there for whoever reads it
    // afterwards.
    std::lock_guard lock(cells_->restart_mutex);
    cells_->restart_request = resume_proxy;
  }
  quit_request();
}

std::optional<std::filesystem::path> ShellWindowHost::save_file_dialog(const settings::FileDialogRequest& options) {
  return window_->save_file_dialog(options);
}

std::optional<std::filesystem::path> ShellWindowHost::open_file_dialog(const settings::FileDialogRequest& options) {
  return window_->open_file_dialog(options);
}

}  // namespace tarvel::shell
