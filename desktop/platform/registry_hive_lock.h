// The advisory lock that serialises changes to one hive file (held on a file beside it,
// since the hive itself is replaced by rename).
#pragma once

#include <expected>
#include <filesystem>

#include "desktop/settings/app_error.h"

namespace tarvel::platform {

class HiveLock {
 public:
  // Creates the hive's folder when missing and waits for the lock.
  static std::expected<HiveLock, settings::AppError> acquire(const std::filesystem::path& hive_file);
  HiveLock(HiveLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HiveLock& operator=(HiveLock&&) = delete;
  HiveLock(const HiveLock&) = delete;
  ~HiveLock();

 private:
  explicit HiveLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarvel::platform
