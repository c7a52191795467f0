#include "desktop/browser/chrome_shortcut.h"

#include "desktop/browser/unavailable.h"

namespace tarvel::browser {

// The icon binding is not built on this platform yet: nothing is ever bound.
std::expected<std::optional<json::Value>, settings::AppError> read_chrome_shortcut_binding() { return std::nullopt; }

std::expected<json::Value, settings::AppError> unbind_chrome_shortcut() {
  return std::unexpected(settings::AppError::refused(std::string(kChromeIconUnavailable)));
}

}  // namespace tarvel::browser
