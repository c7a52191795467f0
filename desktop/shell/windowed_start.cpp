#include "desktop/shell/windowed_start.h"

#include <cstdio>
#include <memory>

#include "desktop/settings/data_dir.h"
#include "desktop/settings/startup_load.h"
#include "desktop/shell/asset_table.h"
#include "desktop/shell/bridge_commands.h"
#include "desktop/shell/bridge_script.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/message_boxes.h"
#include "desktop/shell/page_protocol.h"
#include "desktop/shell/relaunch.h"
#include "desktop/shell/startup_backend.h"
#include "desktop/shell/theme.h"
#include "desktop/shell/window_host.h"
#include "tarvel/build_values.h"

namespace tarvel::shell {

std::string main_window_title() { return std::string("Tarvel ") + build_values::version + " · 链路工作台"; }

int windowed_start(const LaunchArgs& args) {
  if (!init_toolkit()) {
    std::fputs("Tarvel 需要图形桌面才能打开主窗口。\n", stderr);
    return 1;
  }
  auto boxes = make_message_boxes(true);
  std::optional<json::Value> settings = settings::load_settings_at_startup(*boxes);
  if (!settings) return 1;

  AssetTable assets = load_asset_table(embedded_page_assets());
  std::filesystem::path home = settings::data_dir();
  auto backend = std::make_shared<StartupBackend>(std::move(*settings), home.string(), desktop_prefers_dark);

  bool start_hidden = args.tray || args.autostart || args.recover;
  auto tray = std::make_shared<TrayVisibility>();
  tray->hidden = start_hidden;
  std::string key = new_bridge_key();
  auto bridge = std::make_shared<BridgeCommands>(backend, tray, key);

  WindowOptions options;
  options.title = main_window_title();
  options.background = backend->theme_background();
  options.hidden = start_hidden;
  options.web_data_dir = home / "webview";
  options.bridge_script = bridge_script_with_key(kBridgeScript, key);
  options.content_security_policy = build_values::ui_csp;
  auto window = MainWindow::create(std::move(options),
                                   [&assets](std::string_view path) { return resolve_page(assets, path); }, bridge);
  if (!window) {
    std::fputs("Tarvel 启动失败：无法创建主窗口。\n", stderr);
    return 1;
  }
  auto cells = std::make_shared<ShellCells>();
  backend->attach_window(std::make_shared<ShellWindowHost>(window, tray, cells));
  install_quit_signals();
  int code = run_loop();
  cells->exiting = true;
  backend->shutdown_scheduler();

  std::optional<bool> restart;
  {
    std::lock_guard lock(cells->restart_mutex);
    restart = cells->restart_request;
  }
  if (restart) start_own_executable(restart_arguments(home, *restart));
  return code;
}

}  // namespace tarvel::shell
