#include "desktop/browser/chrome_shortcut.h"

#include <filesystem>
#include <system_error>

#include "desktop/browser/unavailable.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::browser {

inline constexpr std::string_view kUnbound = "Chrome 图标已解除绑定。";

std::recursive_mutex& chrome_shortcut_lock() {
  // Never destroyed: detached threads may still reach it while the process ends.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

std::filesystem::path chrome_shortcut_record_path() { return settings::data_dir() / "chrome-shortcut.json"; }

// The icon binding is not built on this platform yet: nothing is ever bound.
std::expected<std::optional<json::Value>, settings::AppError> read_chrome_shortcut_binding() {
  std::lock_guard lock(chrome_shortcut_lock());
  return std::nullopt;
}

// Without a record there is nothing to restore, which needs no icon work; a record (one
// this platform cannot have written) is left alone.
std::expected<json::Value, settings::AppError> unbind_chrome_shortcut() {
  std::lock_guard lock(chrome_shortcut_lock());
  std::error_code error;
  (void)std::filesystem::symlink_status(chrome_shortcut_record_path(), error);
  if (error == std::errc::no_such_file_or_directory) return json::Value(json::Object{{"detail", std::string(kUnbound)}});
  if (error) return std::unexpected(settings::AppError::io(sys::IoError::os(error.value())));
  return std::unexpected(settings::AppError::refused(std::string(kChromeIconUnavailable)));
}

}  // namespace tarvel::browser
