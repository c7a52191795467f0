/*
 * Opens a stream socket to the controller's Unix socket path and hands it to controller_request as
 * the pipe transport.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "desktop/import/controller_client.h"

namespace tarvel::imports {

std::expected<sys::Socket, AppError> connect_controller_pipe(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its closing NUL, which the copy below takes along.
  if (path.size() >= sizeof(address.sun_path)) return std::unexpected(AppError::io(sys::IoError::os(ENAMETOOLONG)));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(AppError::io(sys::IoError::last_os_error()));
  // Holds the descriptor from here on, so the failing return below need not close it.
  sys::Socket socket(fd);
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::unexpected(AppError::io(sys::IoError::last_os_error()));
  return socket;
}

}  // namespace tarvel::imports
