#include "desktop/api/system/machine_system_calls.h"

#include "desktop/api/browser/chrome_shortcut_state.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/browser/chrome_shortcut.h"
#include "desktop/browser/chrome_shortcut_actions.h"
#include "desktop/browser/shell_open.h"
#include "desktop/browser/webrtc_policy.h"
#include "desktop/platform/autostart.h"
#include "desktop/settings/file_read.h"
#include "desktop/updater/update_launch.h"

namespace tarvel::api {

namespace {

class MachineSystemCalls final : public SystemCalls {
 public:
  std::expected<json::Value, settings::AppError> apply_webrtc_policy(bool undo) override {
    return browser::apply_webrtc_policy(undo);
  }
  std::expected<void, settings::AppError> launch_update_worker(bool rollback,
                                                              const std::optional<std::string>& version) override {
    return updater::launch_update_worker(rollback, version);
  }
  std::recursive_mutex& chrome_shortcut_lock() override { return browser::chrome_shortcut_lock(); }
  std::expected<void, settings::AppError> set_chrome_shortcut_pending(DesktopApi& api, bool value) override {
    return browser::set_chrome_shortcut_pending(api, value);
  }
  std::expected<void, settings::AppError> set_chrome_shortcut_opt_out(DesktopApi& api, bool value) override {
    return browser::set_chrome_shortcut_opt_out(api, value);
  }
  std::expected<json::Value, settings::AppError> unbind_chrome_shortcut() override {
    return browser::unbind_chrome_shortcut();
  }
  std::expected<void, settings::AppError> retry_pending_chrome_shortcut(DesktopApi& api, bool force) override {
    return api::retry_pending_chrome_shortcut(api, force);
  }
  std::expected<void, settings::AppError> shell_open(const std::filesystem::path& target) override {
    return browser::shell_open(settings::path_text(target));
  }
  std::expected<void, settings::AppError> set_autostart(bool enabled) override {
    return platform::set_autostart(platform::RegistryStore{}, enabled);
  }
};

}  // namespace

std::shared_ptr<SystemCalls> machine_system_calls() { return std::make_shared<MachineSystemCalls>(); }

}  // namespace tarvel::api
