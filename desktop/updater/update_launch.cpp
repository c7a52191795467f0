#include "desktop/updater/update_launch.h"

namespace tarvel::updater {

// No release is installed or staged on this platform yet, so there is nothing to switch to.
std::expected<void, settings::AppError> launch_update_worker(bool, const std::optional<std::string>&) {
  return std::unexpected(settings::AppError::refused(std::string(kNoReleaseToSwitch)));
}

}  // namespace tarvel::updater
