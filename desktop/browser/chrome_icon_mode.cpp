#include "desktop/browser/chrome_icon_mode.h"

#include "desktop/browser/unavailable.h"

namespace tarvel::browser {

std::expected<void, settings::AppError> run_chrome_icon_mode(const std::optional<std::string>&,
                                                             const std::vector<std::string>&,
                                                             const std::optional<std::string>&, bool) {
  return std::unexpected(settings::AppError::refused(std::string(kChromeIconUnavailable)));
}

}  // namespace tarvel::browser
