// An ordinary start hands over to the release that the update channel marks active.
#pragma once

#include <expected>

#include "desktop/settings/app_error.h"

namespace tarvel::updater {

// True when the active release was started in this process's place.
std::expected<bool, settings::AppError> release_handover();

}  // namespace tarvel::updater
