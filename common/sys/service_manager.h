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
  // The program path the service is registered with, exactly as registered (possibly
  // empty); none when the service is not registered. An unreadable or malformed
  // registration is an error.
  virtual std::expected<std::optional<std::string>, IoError> query_image_path(std::string_view service) = 0;
  virtual std::expected<void, IoError> register_service(std::string_view service, std::string_view image_path) = 0;
  // Removes the registration and the status; a service that is not registered is fine.
  virtual std::expected<void, IoError> remove_service(std::string_view service) = 0;
};

// `<folder>/<service>.status.json` holding {"state": N, "pid": N, "exit_code": N} and
// `<folder>/<service>.json` holding an object whose `image_path` is the registered program,
// both readable by everyone (0644), written by rename; the folder is made when missing.
class FileServiceManager final : public ServiceManager {
 public:
  explicit FileServiceManager(std::string folder) : folder_(std::move(folder)) {}
  std::expected<void, IoError> report_status(std::string_view service, const ServiceStatus& status) override;
  std::expected<std::optional<ServiceStatus>, IoError> query_status(std::string_view service) override;
  std::expected<std::optional<std::string>, IoError> query_image_path(std::string_view service) override;
  std::expected<void, IoError> register_service(std::string_view service, std::string_view image_path) override;
  std::expected<void, IoError> remove_service(std::string_view service) override;
  std::string status_path(std::string_view service) const;
  std::string registration_path(std::string_view service) const;

 private:
  std::string folder_;
};

}  // namespace tarvel::sys
