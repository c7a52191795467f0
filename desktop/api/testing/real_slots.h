// The slots a test program may run for real in place of their stand-ins: the members of
// the environment that the stand-ins replace and the handlers with their own definitions.
#pragma once

#include <memory>
#include <string_view>

#include "desktop/api/state/action_dispatch.h"
#include "desktop/api/state/commit_step.h"
#include "desktop/api/state/desktop_api.h"

namespace tarvel::api {

// True for an environment member or an owned handler's name. The rights, the
// configuration client and the service link are not among the members: the real ones
// are built by the windowed start, not by default_environment().
bool is_real_slot_name(std::string_view name);

// Moves the member `name` of `real` (default_environment()'s) into `environment`; false
// when `name` is no such member.
bool use_real_slot(DesktopApiEnvironment& environment, DesktopApiEnvironment& real, std::string_view name);

// The door's pieces a room's test builds its object with: the windowed start's environment
// (default_environment()), the state object composed with every room's services, and the
// door's dispatch over `commit`.
DesktopApiEnvironment machine_environment();
std::shared_ptr<DesktopApi> composed_api(json::Value settings, std::shared_ptr<core::Backend> backend,
                                         DesktopApiEnvironment environment);
std::shared_ptr<ActionDispatch> door_dispatch(std::weak_ptr<DesktopApi> api, std::shared_ptr<CommitStep> commit);

}  // namespace tarvel::api
