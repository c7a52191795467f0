#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "desktop/platform/single_instance.h"

namespace tarvel::platform {

// The name is an abstract Unix socket address, one per user: binding it succeeds for one
// process only, and the kernel frees it when that process ends, however it ends.
bool try_take_instance_name(std::string_view name) {
  std::string address = std::string(name) + "." + std::to_string(::getuid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address.size() + 1 > sizeof addr.sun_path) return false;
  addr.sun_path[0] = '\0';
  address.copy(addr.sun_path + 1, address.size());
  // Close-on-exec: a child must not keep the name after this process has gone.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    ::close(fd);
    return false;
  }
  // Never closed: the name belongs to this process for its whole life.
  return true;
}

}  // namespace tarvel::platform
