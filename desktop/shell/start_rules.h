// The choices a windowed start makes from its command line and settings before the
// window: how long to wait for the instance lock, whether it may capture applications,
// and what a restart after a crash is to resume.
#pragma once

#include <functional>
#include <optional>

#include "common/json/value.h"
#include "desktop/platform/restart.h"
#include "desktop/shell/launch_args.h"

namespace tarvel::shell {

// 15 s for a start that follows its predecessor (elevated, recover, restart), else one try.
double instance_wait_seconds(const LaunchArgs& args);

// Whether the settings member `app_capture` is truthy ("0" is a non-empty text).
bool app_capture_wanted(const json::Value& settings);

// Whether this start wants application capture; no settings means a failed load.
bool start_wants_capture(const LaunchArgs& args, const json::Value* settings);

// `relaunched` and `relaunch_failed` both end this process with code 0.
enum class StartDecision { start_here, start_without_capture, refuse, relaunched, relaunch_failed };
// `allowed`: an update-ready marker was given or capture rights are there. `relaunch` is
// called only when an elevated instance is to take over and `relaunch_possible` says the
// system can start one; true when one was started.
StartDecision decide_start(bool wants_capture, bool allowed, bool elevated, bool recover, bool relaunch_possible,
                           const std::function<bool()>& relaunch);

// What a restart right after this start is to do.
platform::RestartMode initial_restart_mode(const LaunchArgs& args);

}  // namespace tarvel::shell
