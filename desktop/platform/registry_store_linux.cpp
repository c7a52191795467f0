#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys/user_folders.h"
#include "desktop/platform/registry_hive_lock.h"
#include "desktop/platform/registry_store.h"
#include "desktop/platform/test_endpoints.h"
#include "desktop/settings/atomic_write.h"

namespace tarvel::platform {

HiveFiles default_hive_files() {
  if (auto root = test_endpoint_text("registry_root")) return hive_files_in(*root);
  return {sys::user_config_folder() / "tarvel" / "registry" / "HKCU.json", "/var/lib/tarvel/registry/HKLM.json"};
}

std::expected<HiveLock, settings::AppError> HiveLock::acquire(const std::filesystem::path& hive_file) {
  if (auto made = settings::create_private_folders(hive_file.parent_path()); !made) return std::unexpected(made.error());
  std::filesystem::path lock_file = hive_file;
  lock_file += ".lock";
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(settings::AppError::io(sys::IoError::last_os_error()));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    settings::AppError error = settings::AppError::io(sys::IoError::last_os_error());
    ::close(fd);
    return std::unexpected(error);
  }
  return HiveLock(fd);
}

HiveLock::~HiveLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tarvel::platform
