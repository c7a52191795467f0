#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/platform/process_alive.h"

namespace tarvel::platform {

namespace {

constexpr std::uint64_t kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;

// Seconds since the epoch at which the system booted, from /proc/stat; 0 when unreadable.
std::uint64_t boot_time() {
  static const std::uint64_t btime = [] {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("btime ", 0) == 0) return static_cast<std::uint64_t>(std::stoull(line.substr(6)));
    }
    return std::uint64_t{0};
  }();
  return btime;
}

}  // namespace

std::expected<std::optional<std::uint64_t>, AppError> query_process_alive(std::uint32_t pid) {
  if (pid == 0) return std::optional<std::uint64_t>{};
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(path);
  if (!in) {
    int error = errno;
    if (error == ENOENT || error == ESRCH) return std::optional<std::uint64_t>{};
    if (error == EACCES || error == EPERM) return std::optional<std::uint64_t>{0};
    return std::unexpected(AppError::io(sys::IoError::os(error)));
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string stat = text.str();
  // The command name may hold spaces and parentheses; the fields follow its last ")".
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::optional<std::uint64_t>{};
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X" || state == "x") return std::optional<std::uint64_t>{};
  // Field 22, the start time in clock ticks after boot, is the 19th after the state.
  std::string field;
  for (int i = 0; i < 18 && fields >> field; ++i) {
  }
  std::uint64_t ticks_after_boot = 0;
  if (!(fields >> ticks_after_boot)) return std::unexpected(AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other, "unreadable " + path)));
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) ticks_per_second = 100;
  std::uint64_t tps = static_cast<std::uint64_t>(ticks_per_second);
  std::uint64_t hundred_ns = (boot_time() * tps + ticks_after_boot) * 10'000'000ULL / tps;
  return std::optional<std::uint64_t>{kUnixEpochAsFileTime + hundred_ns};
}

}  // namespace tarvel::platform
