// The ordinary start of the desktop application, after the worker modes and the release
// hand-over: single instance, start-up, the window and its event loop.
#pragma once

#include "desktop/shell/launch_args.h"

namespace tarvel::shell {

// The process exit code.
int windowed_start(const LaunchArgs& args);

}  // namespace tarvel::shell
