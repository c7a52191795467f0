/*
 * Opens a TCP connection under a time limit and moves bytes over it. ProbeSocket::connect resolves
 * the host, hands the addresses to connect_one until one yields a descriptor, then sets the read
 * and write limits on it. Errors leave connect_one as plain errno values and become ProbeError
 * kinds in probe_error_from_io, which read and write_all use too. A descriptor has one owner: -1
 * marks an empty socket, and moving from a socket leaves -1 behind.
 */
#include "desktop/checks/transport/probe_socket.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/sys/io_error.h"

namespace tarvel::checks {

namespace {

ProbeError probe_error_from_io(int code) {
  std::string text = sys::IoError::os(code).text();
  switch (code) {
    case ETIMEDOUT:
    // An expired SO_RCVTIMEO or SO_SNDTIMEO shows up as EAGAIN on the blocking socket, so it
    // counts as a time-out.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return ProbeError::timeout();
    case ECONNRESET:
    case ECONNABORTED: return {ProbeError::Kind::ConnectionReset, text};
    case ECONNREFUSED:
    case ENOTCONN:
    case EPIPE: return {ProbeError::Kind::ConnectionRefused, text};
    default: return ProbeError::other(text);
  }
}

// A connect bounded by `timeout`: started without blocking, waited for with poll.
int connect_one(const addrinfo& address, std::chrono::milliseconds timeout, int& error) {
  int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      error = errno;
      ::close(fd);
      return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Rounded up, so 0.4 ms left still polls for 1 ms rather than ending early. The deadline is
      // fixed before the loop, so interrupted polls do not extend the wait.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        error = ETIMEDOUT;
        ::close(fd);
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        error = errno;
        ::close(fd);
        return -1;
      }
      // The next pass works out the time left and reports ETIMEDOUT there.
      if (ready == 0) continue;
      // POLLOUT also fires when the connect has failed; SO_ERROR tells the two apart.
      int so_error = 0;
      socklen_t len = sizeof so_error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (so_error != 0) {
        error = so_error;
        ::close(fd);
        return -1;
      }
      break;
    }
  }
  // Back to blocking: on a non-blocking socket recv would return EAGAIN at once when no data is
  // waiting, and that would read as a time-out.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

ProbeSocket::~ProbeSocket() { close(); }

ProbeSocket& ProbeSocket::operator=(ProbeSocket&& other) noexcept {
  if (this != &other) {
    // Without this the descriptor held so far would leak when fd_ is overwritten.
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void ProbeSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<ProbeSocket, ProbeError> ProbeSocket::connect(std::string_view host, std::uint16_t port,
                                                            std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  std::string name(host);
  std::string service = std::to_string(port);
  int looked = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (looked != 0) {
    // Only EAI_SYSTEM leaves its cause in errno; the other codes belong to gai_strerror.
    std::string text = looked == EAI_SYSTEM ? sys::IoError::os(errno).text() : std::string(::gai_strerror(looked));
    return std::unexpected(ProbeError::other(text));
  }
  if (found == nullptr) return std::unexpected(ProbeError::other("getaddrinfo returns an empty list"));
  int fd = -1;
  int error = 0;
  // Each address gets the full timeout, so two dead ones at 3000 ms can take 6 seconds; a later
  // failure overwrites the earlier one in error.
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) fd = connect_one(*a, timeout, error);
  ::freeaddrinfo(found);
  if (fd < 0) return std::unexpected(probe_error_from_io(error));
  ProbeSocket socket;
  // Owned from here on, so the early return below closes the descriptor.
  socket.fd_ = fd;
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // 1500 ms becomes 1 second and 500000 microseconds.
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return std::unexpected(probe_error_from_io(errno));
  }
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket;
}

std::expected<std::size_t, ProbeError> ProbeSocket::read(char* data, std::size_t size) {
  while (true) {
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ESHUTDOWN) return 0;
    return std::unexpected(probe_error_from_io(errno));
  }
}

std::expected<void, ProbeError> ProbeSocket::write_all(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // which by default ends the process. A send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(probe_error_from_io(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<std::uint16_t> ProbeSocket::local_port() const {
  sockaddr_storage address{};
  socklen_t len = sizeof address;
  // On a closed socket fd_ is -1, the call fails and the result is none.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len) != 0) return std::nullopt;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return std::nullopt;
}

}  // namespace tarvel::checks
