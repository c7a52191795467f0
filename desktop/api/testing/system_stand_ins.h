// The browser, updater and platform calls on the stand-ins' script. Each call is recorded
// under its own name and plays its behaviour; unscripted, the two settings flags commit
// for real and the rest succeed with null. The shortcut lock is a real lock of its own,
// which the unbind holds while it plays (its `sleep_ms` included).
#pragma once

#include <memory>
#include <mutex>

#include "desktop/api/testing/stand_ins.h"
#include "desktop/api/state/system_calls.h"

namespace tarvel::api {

class StandInSystemCalls final : public SystemCalls {
 public:
  explicit StandInSystemCalls(std::shared_ptr<StandIns> stand_ins) : stand_ins_(std::move(stand_ins)) {}

  std::expected<json::Value, settings::AppError> apply_webrtc_policy(bool undo) override;
  std::expected<void, settings::AppError> launch_update_worker(bool rollback,
                                                              const std::optional<std::string>& version) override;
  std::recursive_mutex& chrome_shortcut_lock() override { return shortcut_lock_; }
  std::expected<void, settings::AppError> set_chrome_shortcut_pending(DesktopApi& api, bool value) override;
  std::expected<void, settings::AppError> set_chrome_shortcut_opt_out(DesktopApi& api, bool value) override;
  std::expected<json::Value, settings::AppError> unbind_chrome_shortcut() override;
  std::expected<void, settings::AppError> retry_pending_chrome_shortcut(DesktopApi& api, bool force) override;
  std::expected<void, settings::AppError> shell_open(const std::filesystem::path& target) override;
  std::expected<void, settings::AppError> set_autostart(bool enabled) override;

 private:
  std::expected<void, settings::AppError> done(std::string_view op, json::Array args);

  std::shared_ptr<StandIns> stand_ins_;
  std::recursive_mutex shortcut_lock_;
};

}  // namespace tarvel::api
