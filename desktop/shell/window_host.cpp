#include "desktop/shell/window_host.h"

namespace tarvel::shell {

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

void ShellWindowHost::push_page_event(std::string_view name, const json::Value& detail) {
  window_->post_script(ui_event_script(name, detail));
}

void ShellWindowHost::quit_request() {
  cells_->exiting = true;
  quit_loop(0);
}

void ShellWindowHost::restart_request(bool resume_proxy) {
  {
    std::lock_guard lock(cells_->restart_mutex);
    cells_->restart_request = resume_proxy;
  }
  quit_request();
}

std::optional<std::filesystem::path> ShellWindowHost::save_file_dialog(const settings::FileDialogOptions& options) {
  return window_->save_file_dialog(options);
}

std::optional<std::filesystem::path> ShellWindowHost::open_file_dialog(const settings::FileDialogOptions& options) {
  return window_->open_file_dialog(options);
}

}  // namespace tarvel::shell
