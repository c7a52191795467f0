// What the quick actions that act on the machine ask of the browser, updater and platform
// subsystems: one object, real by default and scripted in tests.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

class SystemCalls {
 public:
  virtual ~SystemCalls() = default;

  // The WebRTC policy values written (undo false) or taken back (undo true).
  virtual std::expected<json::Value, settings::AppError> apply_webrtc_policy(bool undo) = 0;
  // Starts the update worker for the staged release, or for the previous one.
  virtual std::expected<void, settings::AppError> launch_update_worker(bool rollback,
                                                                      const std::optional<std::string>& version) = 0;

  // The Chrome icon binding's process-wide reentrant lock; taken before the state lock.
  virtual std::recursive_mutex& chrome_shortcut_lock() = 0;
  virtual std::expected<void, settings::AppError> set_chrome_shortcut_pending(DesktopApi& api, bool value) = 0;
  virtual std::expected<void, settings::AppError> set_chrome_shortcut_opt_out(DesktopApi& api, bool value) = 0;
  virtual std::expected<json::Value, settings::AppError> unbind_chrome_shortcut() = 0;
  virtual std::expected<void, settings::AppError> retry_pending_chrome_shortcut(DesktopApi& api, bool force) = 0;

  // The desktop opens the folder for the user.
  virtual std::expected<void, settings::AppError> shell_open(const std::filesystem::path& target) = 0;
  // The per-user sign-in start.
  virtual std::expected<void, settings::AppError> set_autostart(bool enabled) = 0;
};

}  // namespace tarvel::api
