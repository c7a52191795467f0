// The service control manager as the programs see it: the state a service reports and
// what others read of it. On Linux a file-backed stand-in: one status file per service in
// a services folder, replaced whole on every report.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

struct ServiceStatus {
  int state = kServiceStopped;
  std::uint32_t pid = 0;
  int exit_code = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual std::expected<void, IoError> report_status(std::string_view service, const ServiceStatus& status) = 0;
  // None when the service never reported; an unreadable or malformed status is an error.
  virtual std::expected<std::optional<ServiceStatus>, IoError> query_status(std::string_view service) = 0;
};

// `<folder>/<service>.status.json` holding {"state": N, "pid": N, "exit_code": N}, readable
// by everyone (0644), written by rename; the folder is made when missing.
class FileServiceManager final : public ServiceManager {
 public:
  explicit FileServiceManager(std::string folder) : folder_(std::move(folder)) {}
  std::expected<void, IoError> report_status(std::string_view service, const ServiceStatus& status) override;
  std::expected<std::optional<ServiceStatus>, IoError> query_status(std::string_view service) override;
  std::string status_path(std::string_view service) const;

 private:
  std::string folder_;
};

}  // namespace tarvel::sys
