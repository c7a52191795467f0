#include "desktop/shell/windowed_start.h"

#include <cstdio>
#include <memory>

#include "common/sys/files.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/diagnostics/app_log.h"
#include "desktop/platform/elevation.h"
#include "desktop/platform/single_instance.h"
#include "desktop/platform/tun_service.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/startup_load.h"
#include "desktop/shell/activate_window.h"
#include "desktop/shell/asset_table.h"
#include "desktop/shell/data_folder.h"
#include "desktop/shell/desktop_run.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/message_boxes.h"
#include "desktop/shell/start_rules.h"
#include "tarvel/build_values.h"

namespace tarvel::shell {

namespace {

// This process's arguments after the program name, as it was started.
std::vector<std::string> own_arguments() {
  // Unreadable, the arguments count as none.
  std::string text = sys::read_whole_file("/proc/self/cmdline").value_or(std::string());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

}  // namespace

std::string main_window_title() { return std::string("Tarvel ") + build_values::version + " · 链路工作台"; }

int windowed_start(const LaunchArgs& args) {
  platform::InstanceTake instance = platform::acquire_single_instance(instance_wait_seconds(args));
  if (instance.state == platform::InstanceTake::State::unavailable) {
    // Nothing else runs: the lock itself cannot be made, which the user can mend once told why.
    std::fputs((instance.failure + "\n").c_str(), stderr);
    return 1;
  }
  if (!instance.took()) {
    // The window of the instance that holds the lock: another program's window may carry
    // the same title.
    if (!args.recover) activate_running_window(running_window_titles(), platform::single_instance_holder());
    std::fputs("Tarvel 已在运行。关闭窗口会留在托盘，不会重新加载新版。\n", stdout);
    std::fputs("请在旧窗口的更新提示中选择「更新」，或从「设置」退出后重试。\n", stdout);
    std::fflush(stdout);
    return 2;
  }
  // Private before the log writes the first names into it.
  prepare_data_folder();
  diagnostics::init_logging();
  diagnostics::load_pending_exceptions();
  // The page's files decode while the toolkit starts; no return leaves that work running.
  preload_asset_table(embedded_page_assets());
  struct PreloadFinished {
    ~PreloadFinished() { finish_asset_table_preload(); }
  } preload_finished;
  if (!init_toolkit(args.automation)) {
    std::fputs("Tarvel 需要图形桌面才能打开主窗口。\n", stderr);
    return 1;
  }
  auto boxes = make_message_boxes(true);
  // The built-in node's save runs beside the window's start; the program ends only after it.
  std::optional<json::Value> settings =
      settings::load_settings_at_startup(*boxes, settings::rename_file, settings::BuiltinNodeSave::in_background);
  struct SavedBeforeEnd {
    ~SavedBeforeEnd() { settings::wait_for_background_save(); }
  } saved_before_end;

  const bool wants = start_wants_capture(args, settings ? &*settings : nullptr);
  bool allowed = args.update_ready.has_value();
  if (wants && !allowed) {
    platform::MachineCaptureRights rights;
    allowed = api::can_capture_apps(rights);
  }
  auto relaunch = [&] {
    std::vector<std::string> arguments = own_arguments();
    arguments.push_back("--elevated");
    if (!args.home) {
      arguments.push_back("--home");
      arguments.push_back(settings::data_dir().string());
    }
    return platform::relaunch_elevated(arguments);
  };
  switch (decide_start(wants, allowed, args.elevated, args.recover, platform::can_relaunch_elevated(), relaunch)) {
    case StartDecision::start_here:
    case StartDecision::start_without_capture:
      break;
    case StartDecision::refuse:
#ifdef _WIN32
      boxes->show_message_box("启动 TUN 需要管理员权限。请以管理员身份打开 Tarvel。", false);
#else
      // Linux never opens Tarvel as root: capture goes through the TUN service.
      boxes->show_message_box("启动 TUN 需要 Tarvel TUN 服务。请不带 --elevated 打开 Tarvel，再打开顶栏的「TUN」开关。", false);
#endif
      return 0;
    case StartDecision::relaunched:
    case StartDecision::relaunch_failed:
      return 0;
  }
  return run_desktop_app(args, std::move(settings));
}

}  // namespace tarvel::shell
