#include "desktop/browser/chrome_shortcut.h"

#include "desktop/browser/unavailable.h"

namespace tarvel::browser {

std::recursive_mutex& chrome_shortcut_lock() {
  // Never destroyed: detached threads may still reach it while the process ends.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// The icon binding is not built on this platform yet: nothing is ever bound.
std::expected<std::optional<json::Value>, settings::AppError> read_chrome_shortcut_binding() {
  std::lock_guard lock(chrome_shortcut_lock());
  return std::nullopt;
}

std::expected<json::Value, settings::AppError> unbind_chrome_shortcut() {
  std::lock_guard lock(chrome_shortcut_lock());
  return std::unexpected(settings::AppError::refused(std::string(kChromeIconUnavailable)));
}

}  // namespace tarvel::browser
