// The windowed application's life after the instance lock: the session marker, the
// application object and its restart registration, the clean-up of what an earlier run
// left, the window, and the quit tail.
#pragma once

#include <memory>
#include <optional>

#include "common/json/value.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/shell/launch_args.h"

namespace tarvel::shell {

// The application object over the real engine, rights, service link and restart record.
std::shared_ptr<api::DesktopApi> build_desktop_api(json::Value settings);

// No settings: the load failed and has told the user. Returns the exit code.
int run_desktop_app(const LaunchArgs& args, std::optional<json::Value> settings);

}  // namespace tarvel::shell
