#include "desktop/updater/update_worker.h"

namespace tarvel::updater {

// Releases are not installed on this platform yet, so there is no job to carry out.
std::expected<void, settings::AppError> run_update_worker(const std::string&) {
  return std::unexpected(settings::AppError::refused("此平台暂不支持软件更新。"));
}

}  // namespace tarvel::updater
