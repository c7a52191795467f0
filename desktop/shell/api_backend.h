// The application object as the window reaches it: actions go through the action entry,
// the snapshot and the status line read the state object, and the quit path stops the core.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/api/state/desktop_api.h"
#include "desktop/api/jobs/scheduler.h"
#include "desktop/shell/backend.h"

namespace tarvel::shell {

class ApiBackend final : public Backend {
 public:
  ApiBackend(std::shared_ptr<api::DesktopApi> api, std::function<bool()> system_dark);

  json::Value call(const std::string& action, const json::Value& payload) override;
  json::Value snapshot(const json::Array& revisions) override;
  void set_status_message(const std::string& text) override;
  RunningMode refresh_restart_registration() override;
  SharedSettings shared_settings() override;
  bool core_running() override;
  void start_scheduler(std::function<bool()> tray_refresh) override;
  void shutdown_scheduler() override;
  void attach_window(std::shared_ptr<api::EventEmitter> host) override;
  std::string theme_background() override;

  const std::shared_ptr<api::DesktopApi>& api() const { return api_; }

 private:
  std::shared_ptr<api::DesktopApi> api_;
  std::function<bool()> system_dark_;
  std::once_flag update_check_started_;
  api::Scheduler scheduler_;
};

}  // namespace tarvel::shell
