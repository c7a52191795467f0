#include "desktop/platform/restart.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sys/command_line.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/file_read.h"
#include "desktop/settings/profile_path.h"

namespace tarvel::platform {

namespace {

constexpr std::string_view kLogTarget = "tarvel_lib::shell::restart";
constexpr std::chrono::seconds kRetryAfter{30};

std::filesystem::path registration_file() { return settings::run_dir() / "restart-command-line"; }

void warn(std::string_view prefix, std::string_view reason) {
  if (!log::enabled(log::Level::Warning)) return;
  log::warning(kLogTarget, std::string(prefix) + settings::escape_profile_path(reason));
}

// The system's text names no file; the warning does.
std::string with_path(const std::string& reason, const std::filesystem::path& file) {
  std::string path = settings::path_text(file);
  if (reason.find(path) != std::string::npos) return reason;
  return fmt::format("{}: {}", reason, path);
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
  // A line for this run's restart only, read while it runs: not worth a flush at every start.
  auto written = settings::write_run_record(registration_file(), restart_command_line(registration, mode));
  if (written) {
    registration.retry_at.reset();
    return true;
  }
  if (!retry) warn("注册崩溃恢复失败：", with_path(written.error().message, registration_file()));
  registration.retry_at = registration.clock() + kRetryAfter;
  return true;
}

void unregister_restart(std::optional<RestartRegistration>& slot) {
  std::optional<RestartRegistration> registration = std::move(slot);
  slot.reset();
  if (!registration || !registration->last_mode) return;
  std::error_code ec;
  std::filesystem::remove(registration_file(), ec);
  if (ec) warn("取消崩溃恢复注册失败：", with_path(sys::IoError::os(ec.value()).text(), registration_file()));
}

}  // namespace tarvel::platform
