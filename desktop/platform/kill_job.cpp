#include "desktop/platform/kill_job.h"

namespace tarvel::platform {

// On Linux the "job" is the spawner thread: every kill-on-close child is forked by it with
// a death signal that fires when this process ends. On Windows it is a job object that
// ends its members when this process ends; children join it before they first run.
std::expected<void, AppError> bind_to_kill_job(const sys::Process& process) {
  if (auto started = sys::start_spawner(); !started) return std::unexpected(AppError::io(started.error()));
  if (!process.kill_on_close()) {
    return std::unexpected(AppError::io(sys::IoError::with_message(
        sys::IoErrorKind::Other, "the process was not started tied to the application's lifetime")));
  }
  return {};
}

}  // namespace tarvel::platform
