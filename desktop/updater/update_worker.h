// The update worker: installs the release an update job names and starts it.
#pragma once

#include <expected>
#include <string>

#include "desktop/settings/app_error.h"

namespace tarvel::updater {

// `job_path` is the job file given with --update-worker.
std::expected<void, settings::AppError> run_update_worker(const std::string& job_path);

}  // namespace tarvel::updater
