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
  // No SO_REUSEADDR: a port another socket holds, even one left in TIME_WAIT, counts as taken.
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
