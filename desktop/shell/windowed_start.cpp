#include "desktop/shell/windowed_start.h"

#include <cstdio>
#include <memory>

#include "desktop/settings/data_dir.h"
#include "desktop/settings/startup_load.h"
#include "desktop/shell/build_app.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/message_boxes.h"
#include "desktop/shell/startup_backend.h"
#include "desktop/shell/theme.h"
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
  auto backend = std::make_shared<StartupBackend>(std::move(*settings), settings::data_dir().string(), desktop_prefers_dark);
  return build_app(backend, launch_options_from(args));
}

}  // namespace tarvel::shell
