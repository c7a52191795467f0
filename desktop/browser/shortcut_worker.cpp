#include "desktop/browser/shortcut_worker.h"

#include "desktop/browser/unavailable.h"

namespace tarvel::browser {

std::expected<void, settings::AppError> run_shortcut_worker_mode(const std::string&, const std::optional<std::string>&,
                                                                 const std::optional<std::string>&) {
  return std::unexpected(settings::AppError::refused(std::string(kChromeIconUnavailable)));
}

}  // namespace tarvel::browser
