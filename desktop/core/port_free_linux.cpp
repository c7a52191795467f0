#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/core/run_files.h"

namespace tarvel::core {

std::expected<void, AppError> port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(AppError::io(sys::IoError::last_os_error()));
  // Linux's SO_REUSEADDR still refuses a port that another socket listens on or holds,
  // but lets a port whose old connections linger in TIME_WAIT count as free, as it is for
  // the core (which binds with the option). Without it a restart right after a stop would
  // find the route's own port taken.
  int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int error = errno;
  ::close(fd);
  if (bound != 0) return std::unexpected(AppError::io(sys::IoError::os(error)));
  return {};
}

}  // namespace tarvel::core
