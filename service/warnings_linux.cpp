#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "common/sys/clock.h"
#include "service/warnings.h"

namespace service {

namespace {

constexpr off_t kRotateAt = 1024 * 1024;

// Never destroyed: a connection thread may warn while the process ends.
std::mutex& lock() {
  static auto* m = new std::mutex;
  return *m;
}

std::string& folder() {
  static auto* f = new std::string;
  return *f;
}

bool appendLine(const std::string& dir, const std::string& line) {
  const std::string path = dir + "/warnings.log";
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kRotateAt) {
    ::rename(path.c_str(), (dir + "/warnings.prev.log").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace

void setWarningFolder(const std::string& dir) {
  std::lock_guard g(lock());
  folder() = dir;
}

void logServiceWarning(std::string_view message) {
  std::lock_guard g(lock());
  static bool opened = false;
  if (!opened) {
    ::openlog("TarvelTunService", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    opened = true;
  }
  std::string text(message);
  ::syslog(LOG_WARNING, "%s", text.c_str());
  std::string line = tarvel::sys::rfc3339_local(std::chrono::system_clock::now()) + " " + text + "\n";
  if (folder().empty() || !appendLine(folder(), line)) {
    std::fputs((text + "\n").c_str(), stderr);
  }
}

}  // namespace service
