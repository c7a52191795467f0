// The registry of installed services and their run status, as the desktop and the service
// host both see it: a service's registration (the program it runs) and its current state
// and process id. On Linux it is a folder of JSON files: `<name>.json` holds the
// registration (an object; `image_path` as registered), `<name>.status.json` holds
// {"state": 1..7, "pid": N, "exit_code": N}, both replaced atomically.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/sys/io_error.h"

namespace tarvel::sys {

inline constexpr std::string_view kDefaultServiceManagerDir = "/var/lib/tarvel/services";

// The state numbers the service control manager reports.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

struct ServiceStatus {
  std::uint32_t state = kServiceStopped;
  std::uint32_t pid = 0;
  std::int64_t exit_code = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// Not registered at all, or the registry or the service's records cannot be read.
enum class ServiceLookupFailure { missing, unavailable };

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The program path the service is registered with, exactly as registered.
  virtual std::expected<std::string, ServiceLookupFailure> image_path(std::string_view service) const = 0;
  // A registered service without a status, or whose process has gone, is stopped with pid 0.
  virtual std::expected<ServiceStatus, ServiceLookupFailure> status(std::string_view service) const = 0;
  virtual std::expected<void, IoError> register_service(std::string_view service, std::string_view image_path) = 0;
  virtual std::expected<void, IoError> remove_service(std::string_view service) = 0;
  virtual std::expected<void, IoError> set_status(std::string_view service, const ServiceStatus& status) = 0;
};

class FileServiceManager final : public ServiceManager {
 public:
  explicit FileServiceManager(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::expected<std::string, ServiceLookupFailure> image_path(std::string_view service) const override;
  std::expected<ServiceStatus, ServiceLookupFailure> status(std::string_view service) const override;
  std::expected<void, IoError> register_service(std::string_view service, std::string_view image_path) override;
  std::expected<void, IoError> remove_service(std::string_view service) override;
  std::expected<void, IoError> set_status(std::string_view service, const ServiceStatus& status) override;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace tarvel::sys
