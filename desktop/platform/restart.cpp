#include "desktop/platform/restart.h"

#include <cstdlib>
#include <vector>

#include "common/log/log.h"
#include "common/sys/command_line.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/profile_path.h"

namespace tarvel::platform {

namespace {

constexpr std::string_view kLogTarget = "tarvel_lib::shell::restart";
constexpr std::chrono::seconds kRetryAfter{30};

void warn(std::string_view prefix, std::string_view reason) {
  if (!log::enabled(log::Level::Warning)) return;
  log::warning(kLogTarget, std::string(prefix) + settings::escape_profile_path(reason));
}

}  // namespace

std::optional<std::string> restart_home() {
  const char* home = std::getenv("TARVEL_HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return settings::data_dir().string();
}

std::string restart_command_line(const RestartRegistration& registration, const RestartMode& mode) {
  std::vector<std::string> args = {"--recover", "--tray"};
  if (registration.home) {
    args.emplace_back("--home");
    args.push_back(*registration.home);
  }
  switch (mode.kind) {
    case RestartMode::Kind::tray: break;
    case RestartMode::Kind::start:
      args.emplace_back("--start");
      if (mode.resume_proxy) args.emplace_back("--resume-proxy");
      if (mode.resume_app_capture) args.emplace_back("--resume-app-capture");
      break;
    case RestartMode::Kind::tray_tun:
      args.emplace_back("--tray-tun");
      args.emplace_back(mode.with_proxy ? "with-proxy" : "alone");
      args.emplace_back("--resume-listeners");
      break;
  }
  return sys::join_command_line_os(args);
}

bool register_restart(RestartRegistration& registration, const RestartMode& mode) {
  bool retry = false;
  if (registration.last_mode == mode) {
    if (!registration.retry_at || registration.clock() < *registration.retry_at) return false;
    retry = true;
  }
  registration.last_mode = mode;
  auto registered = registration.facility.register_command_line(restart_command_line(registration, mode));
  if (registered) {
    registration.retry_at.reset();
    return true;
  }
  if (!retry) warn("注册崩溃恢复失败：", registered.error());
  registration.retry_at = registration.clock() + kRetryAfter;
  return true;
}

void unregister_restart(std::optional<RestartRegistration>& slot) {
  std::optional<RestartRegistration> registration = std::move(slot);
  slot.reset();
  if (!registration || !registration->last_mode) return;
  auto removed = registration->facility.unregister();
  if (!removed) warn("取消崩溃恢复注册失败：", removed.error());
}

}  // namespace tarvel::platform
