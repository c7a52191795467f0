#include "desktop/shell/build_app.h"

#include <cstdio>
#include <expected>
#include <mutex>
#include <thread>

#include "common/log/log.h"

#include "common/sync/named_thread.h"
#include "common/sync/thread_fault.h"
#include "desktop/core/config_client.h"
#include "desktop/diagnostics/app_log.h"
#include "desktop/settings/data_dir.h"
#include "desktop/shell/asset_table.h"
#include "desktop/shell/bridge_commands.h"
#include "desktop/shell/bridge_script.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/message_boxes.h"
#include "desktop/shell/page_marks.h"
#include "desktop/shell/page_protocol.h"
#include "desktop/shell/relaunch.h"
#include "desktop/shell/startup_action.h"
#include "desktop/shell/tray.h"
#include "desktop/shell/tray_menu.h"
#include "desktop/shell/ui_record.h"
#include "desktop/shell/window_host.h"
#include "desktop/shell/windowed_start.h"
#include "tarvel/build_values.h"

namespace tarvel::shell {

namespace {

std::once_flag g_options_once;
std::optional<LaunchOptions> g_options;

}  // namespace

LaunchOptions launch_options_from(const LaunchArgs& args, std::optional<std::string> ready_version) {
  LaunchOptions options;
  options.expected_ui = build_values::expected_ui;
  options.tray_tun = args.tray_tun;
  options.update_ready = args.update_ready;
  options.ready_version = std::move(ready_version);
  options.start = args.start;
  options.restart = args.restart;
  options.resume_listeners = args.resume_listeners;
  options.recover = args.recover;
  options.resume_proxy = args.resume_proxy;
  options.resume_app_capture = args.resume_app_capture;
  options.autostart = args.autostart;
  options.start_hidden = args.tray || args.autostart || args.recover;
  options.automation = args.automation;
  return options;
}

WindowOptions main_window_options(const std::string& key, bool hidden, std::filesystem::path web_data_dir,
                                  std::string background) {
  WindowOptions options;
  options.title = main_window_title();
  options.background = std::move(background);
  options.hidden = hidden;
  options.web_data_dir = std::move(web_data_dir);
  options.bridge_script = bridge_script_with_key(kBridgeScript, key);
  options.content_security_policy = build_values::ui_csp;
  return options;
}

const LaunchOptions* stored_launch_options() { return g_options ? &*g_options : nullptr; }

namespace {

// What the setup is handed and what it builds. build_app keeps it until it returns, so the
// window, its host and the tray live as long as the event loop runs.
struct ShellApp {
  std::shared_ptr<Backend> backend;
  const LaunchOptions& options;
  const LaunchOptions& stored;
  std::shared_ptr<ShellCells> cells;
  std::shared_ptr<TrayVisibility> tray;
  std::string key;
  std::shared_ptr<BridgeCommands> bridge;
  std::shared_ptr<AssetTable> assets;
  std::string background;
  std::filesystem::path home;
  std::optional<std::shared_future<bool>> crash_check;

  std::shared_ptr<settings::MessageBoxes> boxes{};
  std::shared_ptr<MainWindow> window{};
  std::shared_ptr<ShellWindowHost> host{};
  std::shared_ptr<TrayMenuContext> tray_context{};
  std::shared_ptr<TrayView> tray_view{};
  std::shared_ptr<TrayRefresh> refresh{};
};

// The main window, then the host through which the application reaches it, the tray and
// the watch thread. The error is the text after "Tarvel 启动失败：".
std::expected<void, std::string> setup_app(ShellApp& app) {
  const std::shared_ptr<Backend>& backend = app.backend;
  const LaunchOptions& options = app.options;
  const LaunchOptions& stored = app.stored;
  const std::shared_ptr<ShellCells>& cells = app.cells;
  // Before the window appears: a quit asked for as soon as it is seen still ends in order.
  install_quit_signals();
  WindowOptions window_options =
      main_window_options(app.key, options.start_hidden, app.home / "webview", app.background);
  window_options.automation = options.automation;
  auto host_slot = std::make_shared<std::weak_ptr<ShellWindowHost>>();
  window_options.on_activate_request = [host_slot] {
    if (auto host = host_slot->lock()) host->show_main_window();
  };
  window_options.on_focus_in = [host_slot, backend] {
    if (auto host = host_slot->lock()) host->focus_gained(*backend);
  };
  window_options.on_close_request = [host_slot, backend] {
    if (auto host = host_slot->lock()) {
      host->close_requested(*backend);
    } else {
      quit_loop(0);
    }
  };
  window_options.on_shown = [host_slot] {
    if (auto host = host_slot->lock()) host->window_shown();
  };
  auto boxes = std::shared_ptr<settings::MessageBoxes>(make_message_boxes(true));
  app.boxes = boxes;
  auto show_window = [host_slot] {
    auto host = host_slot->lock();
    return host && host->show_window_only();
  };
  app.bridge->on_ui_mounted([backend, &stored, show_window, boxes, host_slot](const UiMounted& report) {
    write_ui_mounted_records(report, MountContext{*backend, stored, show_window, boxes.get()});
    // Read once the page has reported, so it never holds up what the user sees.
    if (auto host = host_slot->lock()) {
      host->window()->call_async_function(std::string(kPageMarksScript), [](bool ok, std::string value) {
        if (!ok) return;
        if (auto line = page_marks_line(value)) log::info("tarvel_lib::shell", *line);
      });
    }
  });
  app.window = MainWindow::create(
      std::move(window_options), [assets = app.assets](std::string_view path) { return resolve_page(*assets, path); },
      app.bridge);
  if (!app.window) return std::unexpected(std::string("无法创建主窗口。"));
  app.host = std::make_shared<ShellWindowHost>(app.window, app.tray, cells);
  *host_slot = app.host;
  backend->attach_window(app.host);

  // The tray; without one the window in the taskbar stays the way to the application.
  auto tray_context = std::make_shared<TrayMenuContext>();
  app.tray_context = tray_context;
  auto built = build_tray(
      tray_icon_path(), [tray_context](std::string id) { on_tray_menu(id, *tray_context); },
      [tray_context] { tray_context->show_main_window(); });
  if (built) {
    app.tray_view = *built;
    cells->tray_present = true;
  } else {
    log::error("tarvel_lib::shell", "托盘启动失败，保留任务栏窗口: " + built.error());
    if (options.start_hidden) app.host->show_main_window();
  }
  tray_context->backend = backend;
  tray_context->view = app.tray_view;
  tray_context->show_main_window = [host_slot] {
    if (auto host = host_slot->lock()) host->show_main_window();
  };
  tray_context->emit = [host_slot](std::string_view name, const json::Value& detail) {
    if (auto host = host_slot->lock()) host->push_ui_event(name, detail);
  };
  tray_context->start_action = [backend, boxes](std::string action, json::Value payload) {
    bool started = sync::spawn_detached_named(
        "tarvel-tray-action", [backend, boxes, action = std::move(action), payload = std::move(payload)] {
          if (auto failure = tray_failure_text(backend->call(action, payload))) boxes->show_message_box(*failure, false);
        });
    // On the main thread: the box is shown here and the click does nothing more.
    if (!started) boxes->show_message_box("操作失败：无法启动 tarvel-tray-action 线程。", false);
  };
  auto refresh =
      std::make_shared<TrayRefresh>(app.tray_view, backend, std::shared_ptr<std::atomic<bool>>(cells, &cells->exiting));
  app.refresh = refresh;

  WatchInputs watch{backend,
                    stored,
                    show_window,
                    [refresh] { return refresh->refresh_tray(); },
                    cells->pending_message,
                    std::move(app.crash_check),
                    [host_slot]() -> std::optional<bool> {
                      auto host = host_slot->lock();
                      return host ? host->window()->has_focus() : std::nullopt;
                    },
                    boxes};
  auto watcher = sync::spawn_named("tarvel-watch", [watch = std::move(watch)] { run_watch_thread(watch); });
  if (!watcher) return std::unexpected(sync::last_spawn_error());
  watcher->detach();
  return {};
}

}  // namespace

int build_app(std::shared_ptr<Backend> backend, const LaunchOptions& options,
              std::optional<std::shared_future<bool>> crash_check) {
  std::call_once(g_options_once, [&] { g_options = options; });
  const LaunchOptions& stored = *g_options;
  auto cells = std::make_shared<ShellCells>();
  std::string background = backend->theme_background();

  auto tray = std::make_shared<TrayVisibility>();
  tray->hidden = options.start_hidden;
  std::string key = new_bridge_key();
  auto bridge = std::make_shared<BridgeCommands>(backend, tray, key);
  // The page's files, decoded once; a damaged table ends the process here.
  auto assets = std::make_shared<AssetTable>(load_asset_table(embedded_page_assets()));
  std::filesystem::path home = settings::data_dir();

  ShellApp app{backend, options, stored, cells, tray, key, bridge, assets, background, home, std::move(crash_check)};
  if (auto set_up = setup_app(app); !set_up) {
    make_message_boxes(true)->show_message_box("Tarvel 启动失败：" + set_up.error(), false);
    return 1;
  }

  int code = run_loop();
  cells->exiting = true;
  backend->shutdown_scheduler();
  diagnostics::flush_log();
  // The configuration client's long-lived probe helper goes before a restarted instance starts its own.
  core::stop_config_probe();
  std::optional<bool> restart;
  {
    std::lock_guard lock(cells->restart_mutex);
    restart = cells->restart_request;
  }
  if (restart) start_own_executable(restart_arguments(home, *restart));
  return code;
}

}  // namespace tarvel::shell
