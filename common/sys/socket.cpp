// The parts of the socket interface that are the same on every system.
#include <fmt/format.h>

#include "common/sys/socket.h"

namespace tarvel::sys {

IoError system_error_of(const NetError& error) {
  if (error.os_code != 0) return IoError::os(error.os_code);
  if (error.kind == NetError::Kind::Timeout) return IoError::of_kind(IoErrorKind::TimedOut);
  return IoError::with_message(IoErrorKind::Other, error.text);
}

std::expected<void, NetError> Socket::read_exact(char* data, std::size_t size, Deadline deadline) {
  std::size_t got = 0;
  while (got < size) {
    auto n = read_some(data + got, size - got, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(NetError{NetError::Kind::Reset, "unexpected EOF"});
    got += *n;
  }
  return {};
}

void Socket::linger_close(std::chrono::milliseconds wait) {
  shutdown_write();
  auto deadline = deadline_in(wait);
  char buf[4096];
  std::size_t dropped = 0;
  while (dropped < kLingerDrainLimit) {
    auto n = read_some(buf, sizeof buf, deadline);
    if (!n || *n == 0) break;
    dropped += *n;
  }
  close();
}

std::string join_host_port(std::string_view host, std::uint16_t port) {
  bool needs_brackets = host.find(':') != std::string_view::npos && !host.starts_with('[');
  return needs_brackets ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

std::expected<std::uint16_t, NetError> free_loopback_port() {
  auto l = Listener::bind("127.0.0.1", 0, 1);
  if (!l) return std::unexpected(l.error());
  return l->port();
}

}  // namespace tarvel::sys
