#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"
#include "desktop/shell/data_folder.h"

namespace tarvel::shell {

void prepare_data_folder() {
  const std::filesystem::path folder = settings::data_dir();
  const char* named = std::getenv("TARVEL_HOME");
  (void)settings::create_private_folders(folder);
  if (named != nullptr && *named != '\0') return;
  // Our own folder only, and not through a link the user put in its place.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0700);
  ::close(fd);
}

}  // namespace tarvel::shell
