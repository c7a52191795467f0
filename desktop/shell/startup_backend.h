// What the window talks to until the application object takes its place: the page's
// snapshot from the loaded settings, and the actions quit and restart.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/shell/backend.h"

namespace tarvel::shell {

// The actions quit and restart as the window carries them out; nothing for other actions.
std::optional<json::Value> window_action(const std::shared_ptr<api::EventEmitter>& host, const std::string& action,
                                         const json::Value& payload);
// The saved page preferences of a settings document, or null.
const json::Value& saved_preferences(const json::Value& settings);

class StartupBackend final : public Backend {
 public:
  // `system_dark` tells whether the desktop prefers a dark theme.
  StartupBackend(json::Value settings, std::string home, std::function<bool()> system_dark);

  json::Value call(const std::string& action, const json::Value& payload) override;
  json::Value snapshot(const json::Array& revisions) override;
  void set_status_message(const std::string& text) override;
  RunningMode refresh_restart_registration() override { return {}; }
  SharedSettings shared_settings() override { return {}; }
  bool core_running() override { return false; }
  void start_scheduler(std::function<bool()>) override {}
  void shutdown_scheduler() override {}
  void attach_window(std::shared_ptr<api::EventEmitter> host) override;
  std::string theme_background() override;

 private:
  json::Value settings_;
  std::string home_;
  std::function<bool()> system_dark_;
  std::mutex mutex_;
  std::string message_;
  std::shared_ptr<api::EventEmitter> host_;
};

}  // namespace tarvel::shell
