// The service control manager as the programs see it: the state a service reports, its
// registration (the program it runs) and what others read of them. On Linux a file-backed
// stand-in: one status file and one registration file per service in a services folder,
// each replaced whole on every change.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys/io_error.h"

namespace tarvel::sys {

// The service control manager's state numbers.
enum ServiceState : int {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

inline constexpr int kAcceptStop = 1;
inline constexpr int kAcceptShutdown = 4;
inline constexpr int kAcceptSessionChange = 128;

struct ServiceStatus {
  int state = kServiceStopped;
  std::uint32_t pid = 0;
  int exit_code = 0;
  int controls = 0;      // the controls the service accepts
  int wait_hint_ms = 0;  // how long a pending state may last
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

inline constexpr int kServiceWin32OwnProcess = 16;
inline constexpr int kServiceAutoStart = 2;
inline constexpr int kServiceDemandStart = 3;
inline constexpr int kServiceErrorIgnore = 0;
inline constexpr int kServiceErrorNormal = 1;
inline constexpr int kServiceSidTypeNone = 0;

// What the manager does when the service fails: a restart after each delay in turn (later
// failures repeat the last), the failure count reset after `reset_seconds`.
struct ServiceRecovery {
  std::vector<std::uint32_t> restart_delays_ms;
  std::uint32_t reset_seconds = 0;
  bool non_crash_failures = false;  // a stop with a non-zero exit code counts as a failure
  friend bool operator==(const ServiceRecovery&, const ServiceRecovery&) = default;
};

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
  std::string image_path;  // as registered: quoted when it holds a space
  int service_type = kServiceWin32OwnProcess;
  int start_type = kServiceDemandStart;
  int error_control = kServiceErrorNormal;
  std::string account = "LocalSystem";
  ServiceRecovery recovery;
  bool delayed_auto_start = false;
  int sid_type = kServiceSidTypeNone;
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// The program a registered image path names: the path without the quotes around it.
std::string image_program(std::string_view image_path);

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual std::expected<void, IoError> report_status(std::string_view service, const ServiceStatus& status) = 0;
  // None when the service never reported; an unreadable or malformed status is an error.
  virtual std::expected<std::optional<ServiceStatus>, IoError> query_status(std::string_view service) = 0;
  // The program path the service is registered with, exactly as registered (possibly
  // empty); none when the service is not registered. An unreadable or malformed
  // registration is an error.
  virtual std::expected<std::optional<std::string>, IoError> query_image_path(std::string_view service) = 0;
  virtual std::expected<void, IoError> register_service(std::string_view service, std::string_view image_path) = 0;
  // Removes the registration and the status; a service that is not registered is fine.
  virtual std::expected<void, IoError> remove_service(std::string_view service) = 0;
  // None when the service is not registered.
  virtual std::expected<std::optional<ServiceConfig>, IoError> query_config(std::string_view service) = 0;
  // Creates or replaces the registration.
  virtual std::expected<void, IoError> write_config(const ServiceConfig& config) = 0;
  // Starts the registered program; false when the service already runs.
  virtual std::expected<bool, IoError> start_service(std::string_view service) = 0;
  // Asks the running service to stop; nothing when it does not run.
  virtual std::expected<void, IoError> stop_service(std::string_view service) = 0;
};

// `<folder>/<service>.status.json` holding {"state": N, "pid": N, "exit_code": N}, whose
// state reads as stopped once its pid no longer runs, and `<folder>/<service>.json` holding
// the registration (members of ServiceConfig, `image_path` the registered program) beside
// `<folder>/<service>.service`, the same registration as a systemd unit; all readable by
// everyone (0644), written by rename; the folder is made when missing. Starting writes
// state 2 and runs the program detached: in a session of its own, without arguments, with
// the caller's environment and its standard streams on /dev/null. Stopping sends SIGTERM.
class FileServiceManager final : public ServiceManager {
 public:
  explicit FileServiceManager(std::string folder) : folder_(std::move(folder)) {}
  std::expected<void, IoError> report_status(std::string_view service, const ServiceStatus& status) override;
  std::expected<std::optional<ServiceStatus>, IoError> query_status(std::string_view service) override;
  std::expected<std::optional<std::string>, IoError> query_image_path(std::string_view service) override;
  std::expected<void, IoError> register_service(std::string_view service, std::string_view image_path) override;
  std::expected<void, IoError> remove_service(std::string_view service) override;
  std::expected<std::optional<ServiceConfig>, IoError> query_config(std::string_view service) override;
  std::expected<void, IoError> write_config(const ServiceConfig& config) override;
  std::expected<bool, IoError> start_service(std::string_view service) override;
  std::expected<void, IoError> stop_service(std::string_view service) override;
  std::string unit_path(std::string_view service) const;
  std::string status_path(std::string_view service) const;
  std::string registration_path(std::string_view service) const;

 private:
  std::string folder_;
};

// The system's service control manager, on Windows only. A state is reported by the
// service's own control dispatcher, which this class is not, so report_status is refused.
class SystemServiceManager final : public ServiceManager {
 public:
  std::expected<void, IoError> report_status(std::string_view service, const ServiceStatus& status) override;
  std::expected<std::optional<ServiceStatus>, IoError> query_status(std::string_view service) override;
  std::expected<std::optional<std::string>, IoError> query_image_path(std::string_view service) override;
  std::expected<void, IoError> register_service(std::string_view service, std::string_view image_path) override;
  std::expected<void, IoError> remove_service(std::string_view service) override;
  std::expected<std::optional<ServiceConfig>, IoError> query_config(std::string_view service) override;
  std::expected<void, IoError> write_config(const ServiceConfig& config) override;
  std::expected<bool, IoError> start_service(std::string_view service) override;
  std::expected<void, IoError> stop_service(std::string_view service) override;
};

}  // namespace tarvel::sys
