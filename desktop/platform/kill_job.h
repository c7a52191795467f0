// Tying long-lived children (the core, the probe) to the application, so that none of
// them outlives it however it ends.
#pragma once

#include <expected>

#include "common/sys/process.h"
#include "desktop/settings/app_error.h"

namespace tarvel::platform {

using settings::AppError;

// Places the process in the application's one kill-on-close group. On Linux a process
// can only be tied at its start: start it with `kill_on_close`, and this call confirms
// the tie (an error for a process started without it). A failure leaves the process
// running unbound; callers log it and go on.
std::expected<void, AppError> bind_to_kill_job(const sys::Process& process);

}  // namespace tarvel::platform
