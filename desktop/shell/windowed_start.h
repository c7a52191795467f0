// The ordinary start of the desktop application, after the worker modes and the release
// hand-over: single instance, start-up, the window and its event loop.
#pragma once

#include <string>

#include "desktop/shell/launch_args.h"

namespace tarvel::shell {

// The process exit code.
int windowed_start(const LaunchArgs& args);

// "Tarvel 0.15.45 · 链路工作台", which a second instance also looks for.
std::string main_window_title();

}  // namespace tarvel::shell
