// The fast reject guard beside the Claude monitor, and the route fuse that keeps each
// route's guard group on "REJECT" while the exit guard has not verified the route's exit.
#pragma once

#include <memory>

#include "desktop/core/route_runtime.h"

namespace tarvel::checks {

// The body of "tarvel-claude-reject": every 0.2 s, or when a connection list comes in,
// trips the Claude guard on an unverified exit or a Claude connection on a wrong chain.
// It never releases the guard. `started` is when the route runtime made the state.
void run_claude_reject_guard(std::shared_ptr<core::ClaudeMonitorState> state, core::MonotonicTime started);

// The body of "tarvel-route-fuse".
void run_route_fuse(std::shared_ptr<core::RouteFuseState> state);

}  // namespace tarvel::checks
