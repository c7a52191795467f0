#include "desktop/updater/release_launcher.h"

namespace tarvel::updater {

// Without installed releases the running program is always the one to start.
std::expected<bool, settings::AppError> release_handover() { return false; }

}  // namespace tarvel::updater
