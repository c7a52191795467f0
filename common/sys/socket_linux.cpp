/*
 * Gives the socket classes and free functions their Linux form, on plain descriptors and poll.
 * Reads, writes and accepts share one pattern: try the system call without blocking, and only when
 * it would block wait in wait_fd until the descriptor is ready or the deadline passes, then try
 * again. Failures go through errno_error, which turns an errno value into a kind and a short text.
 * The relay runs its own poll loop over two sockets, without a deadline. Another thread ends a
 * wait by shutting the socket down, which poll reports at once.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/sys/socket.h"
#include "common/sys/socket_address_impl.h"

namespace tarvel::sys {
namespace {

using Clock = std::chrono::steady_clock;

// Joins the operation and the cause with a colon: errno_error("connect", ECONNREFUSED) gives
// "connect: connection refused" with kind Refused. Codes whose case sets no kind, such as
// EADDRINUSE, stay Kind::Other, so callers can tell those apart only by os_code or text.
NetError errno_error(std::string_view op, int err) {
  NetError e;
  e.os_code = err;
  std::string what;
  switch (err) {
    case ECONNREFUSED: e.kind = NetError::Kind::Refused; what = "connection refused"; break;
    case ETIMEDOUT: e.kind = NetError::Kind::Timeout; what = "connection timed out"; break;
    case ENETUNREACH: e.kind = NetError::Kind::Unreachable; what = "network is unreachable"; break;
    case EHOSTUNREACH: e.kind = NetError::Kind::Unreachable; what = "no route to host"; break;
    case ECONNRESET: e.kind = NetError::Kind::Reset; what = "connection reset by peer"; break;
    case EPIPE: e.kind = NetError::Kind::Reset; what = "broken pipe"; break;
    case ENODEV: what = "no such device"; break;
    case EADDRINUSE: what = "address already in use"; break;
    case EACCES: what = "permission denied"; break;
    case EPERM: what = "operation not permitted"; break;
    default: {
      what = std::strerror(err);
      // The C library starts its messages with a capital; lowering the first letter fits them to
      // the wording of the cases above.
      if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    }
  }
  e.text = op.empty() ? what : std::string(op) + ": " + what;
  return e;
}

NetError timeout_error() { return NetError{NetError::Kind::Timeout, "i/o timeout"}; }

// Turns a deadline into poll's timeout: -1 waits forever, 0 only looks. The cast drops the
// fraction of a millisecond, so one is added to avoid waking just before the deadline: 1.7 ms left
// becomes 1, then 2. Waits are capped at an hour, which keeps the value within int; wait_fd loops
// for longer ones.
int poll_ms(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  if (left > 1000 * 60 * 60) return 1000 * 60 * 60;
  return static_cast<int>(left) + 1;
}

// Waits for `events` on fd; false on time-out. Spurious wake-ups are the caller's loop.
std::expected<short, NetError> wait_fd(int fd, short events, Deadline deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int ms = poll_ms(deadline);
    int r = ::poll(&p, 1, ms);
    if (r < 0) {
      // A signal ended the poll. The timeout is worked out again from the fixed deadline, so
      // repeated signals do not lengthen the wait.
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("poll", errno));
    }
    if (r == 0) {
      // poll may run out before the deadline, because of the one-hour cap or rounding, so the
      // clock decides whether this is a real time-out.
      if (Clock::now() >= deadline) return std::unexpected(timeout_error());
      continue;
    }
    // poll also reports POLLERR, POLLHUP and POLLNVAL when they were not asked for. A result
    // therefore means "try the call again", not that the requested event occurred.
    return p.revents;
  }
}

bool set_nonblocking(int fd) {
  // The present flags are read first so that setting O_NONBLOCK leaves the others as they are.
  int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

struct SockAddr {
  sockaddr_storage storage{};
  // For bind and connect this is the length of the filled address. For getpeername and getsockname
  // it goes in as the room available and comes back as the length used, so it must be set before
  // those calls.
  socklen_t len = 0;
};

// The port is in host byte order here. False means the text is no IP literal; names are not looked
// up.
bool make_addr(std::string_view ip, std::uint16_t port, SockAddr& out) {
  out.len = static_cast<decltype(out.len)>(detail::fill_sockaddr(ip, port, out.storage));
  return out.len != 0;
}

std::string addr_ip(const sockaddr_storage& s) { return detail::sockaddr_ip(s); }

std::uint16_t addr_port(const sockaddr_storage& s) { return detail::sockaddr_port(s); }

}  // namespace

Socket::~Socket() { close(); }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_.exchange(-1);
  }
  return *this;
}

void Socket::close() {
  // The exchange takes the descriptor out before closing it, so a second close finds -1 and cannot
  // close a number the system has since given to something else.
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

std::expected<std::size_t, NetError> Socket::read_some(char* data, std::size_t size, Deadline deadline) {
  while (true) {
    // MSG_DONTWAIT makes this one call non-blocking whatever mode the descriptor is in. Since
    // reading comes before waiting, bytes already here are returned even when the deadline has
    // passed.
    ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_error("read", errno));
    auto w = wait_fd(fd_, POLLIN, deadline);
    if (!w) return std::unexpected(w.error());
    if (*w & POLLNVAL) return std::unexpected(NetError{NetError::Kind::Closed, "use of closed network connection"});
  }
}

// The deadline covers the whole write, not each piece. After an error part of the data may already
// be sent, and the caller is not told how much. Empty data succeeds without a system call.
std::expected<void, NetError> Socket::write_all(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a write to a closed connection would raise SIGPIPE, which by default
    // ends the process; with it the call fails with EPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_error("write", errno));
    auto w = wait_fd(fd_, POLLOUT, deadline);
    if (!w) return std::unexpected(w.error());
    if (*w & POLLNVAL) return std::unexpected(NetError{NetError::Kind::Closed, "use of closed network connection"});
  }
  return {};
}

void Socket::shutdown_write() {
  int fd = fd_;
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void Socket::shutdown_both() {
  int fd = fd_;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Asks the system on each call and stores nothing. An unconnected or closed socket gives an empty
// string, and peer_port gives 0.
std::string Socket::peer_ip() const {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0) return {};
  return addr_ip(a.storage);
}

std::uint16_t Socket::peer_port() const {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0) return 0;
  return addr_port(a.storage);
}

std::string Socket::local_ip() const {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0) return {};
  return addr_ip(a.storage);
}

std::uint16_t Socket::local_port() const {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0) return 0;
  return addr_port(a.storage);
}

Listener::~Listener() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // The inner exchange empties the other listener, the outer one installs its descriptor here
    // and hands back the old one to be closed.
    int fd = fd_.exchange(other.fd_.exchange(-1));
    if (fd >= 0) ::close(fd);
    port_ = other.port_;
  }
  return *this;
}

std::expected<Listener, NetError> Listener::bind(std::string_view ip, std::uint16_t port, int backlog) {
  SockAddr addr;
  if (!make_addr(ip, port, addr)) return std::unexpected(NetError{NetError::Kind::Other, "invalid address " + std::string(ip)});
  int fd = ::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_error("socket", errno));
  // SO_REUSEADDR lets a restarted program bind its port while old connections on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr.storage), addr.len) != 0 || ::listen(fd, backlog) != 0) {
    // The error is built before the close, which could change errno.
    NetError e = errno_error("listen tcp " + join_host_port(ip, port), errno);
    ::close(fd);
    return std::unexpected(e);
  }
  // accept relies on this: a blocking listener would hold accept4 past the deadline instead of
  // returning EAGAIN.
  set_nonblocking(fd);
  Listener l;
  l.fd_ = fd;
  // With port 0 the system picked the port, so the real number is read back from the bound socket.
  SockAddr bound;
  bound.len = sizeof bound.storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound.storage), &bound.len);
  l.port_ = addr_port(bound.storage);
  return l;
}

std::expected<Socket, NetError> Listener::accept(Deadline deadline) {
  while (true) {
    int lfd = fd_;
    if (lfd < 0) return std::unexpected(NetError{NetError::Kind::Closed, "use of closed network connection"});
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Socket(fd);
    }
    int err = errno;
    // ECONNABORTED means the peer left before its connection was taken; the listener itself still
    // works, so the next one is tried.
    if (err == EINTR || err == ECONNABORTED) continue;
    // accept4 gives EINVAL once the listening socket has been shut down, so this is the normal end
    // after shutdown().
    if (err == EINVAL) return std::unexpected(NetError{NetError::Kind::Closed, "use of closed network connection"});
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors: back off instead of spinning; the caller's loop goes on.
      auto w = wait_fd(lfd, 0, std::min(deadline, deadline_in(std::chrono::milliseconds(100))));
      // Running out of the 100 ms pause is not an error for the caller; only the caller's own
      // deadline is.
      if (!w && Clock::now() >= deadline) return std::unexpected(timeout_error());
      continue;
    }
    if (err != EAGAIN && err != EWOULDBLOCK) return std::unexpected(errno_error("accept", err));
    auto w = wait_fd(lfd, POLLIN, deadline);
    if (!w) return std::unexpected(w.error());
    // shutdown() on a listening socket shows up as POLLHUP, which is what wakes a thread already
    // waiting here.
    if (*w & (POLLNVAL | POLLHUP)) {
      return std::unexpected(NetError{NetError::Kind::Closed, "use of closed network connection"});
    }
  }
}

void Listener::shutdown() {
  int fd = fd_;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

std::expected<Socket, NetError> tcp_connect(std::string_view ip, std::uint16_t port, Deadline deadline,
                                            std::string_view interface_name) {
  SockAddr addr;
  if (!make_addr(ip, port, addr)) return std::unexpected(NetError{NetError::Kind::Other, "invalid address " + std::string(ip)});
  int fd = ::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno_error("socket", errno));
  // From here the Socket owns the descriptor, so each early return below closes it.
  Socket s(fd);
  if (!interface_name.empty()) {
    std::string name(interface_name);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0) {
      return std::unexpected(errno_error("bind to interface " + name, errno));
    }
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr.storage), addr.len) == 0) return s;
  // A non-blocking connect normally reports EINPROGRESS and goes on in the background; other
  // errors are final.
  if (errno != EINPROGRESS) return std::unexpected(errno_error("connect", errno));
  auto w = wait_fd(fd, POLLOUT, deadline);
  if (!w) return std::unexpected(w.error());
  // The socket turns writable both when the connect succeeds and when it fails. SO_ERROR holds the
  // outcome, with 0 for success.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return std::unexpected(errno_error("connect", err));
  return s;
}

std::expected<std::vector<std::string>, NetError> resolve_host(std::string_view host) {
  std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for stream sockets alone keeps the resolver from listing each address once per socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) {
      return std::unexpected(NetError{NetError::Kind::NoSuchHost, "no such host"});
    }
    // Other resolver failures, such as a temporary one, share the kind NoSuchHost but keep the
    // resolver's own text.
    return std::unexpected(NetError{NetError::Kind::NoSuchHost, gai_strerror(rc)});
  }
  std::vector<std::string> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    sockaddr_storage s{};
    std::memcpy(&s, p->ai_addr, std::min<std::size_t>(p->ai_addrlen, sizeof s));
    std::string ip = addr_ip(s);
    bool seen = false;
    // Repeated addresses are dropped and the first place in the order is kept.
    for (const auto& o : out) seen = seen || o == ip;
    if (!ip.empty() && !seen) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return std::unexpected(NetError{NetError::Kind::NoSuchHost, "no such host"});
  return out;
}

bool is_ip_literal(std::string_view text) {
  SockAddr a;
  return make_addr(text, 0, a);
}

bool is_loopback_ip(std::string_view text) {
  SockAddr a;
  return make_addr(text, 0, a) && detail::loopback_sockaddr(a.storage);
}

void relay(Socket& a, Socket& b, RelayCounters& counters) {
  // One pending buffer per direction: a direction whose reader is slow waits on POLLOUT
  // while the other direction keeps moving.
  struct Dir {
    Socket* from;
    Socket* to;
    std::atomic<std::uint64_t>* count;
    // Bytes read but not yet sent, at most one buffer of 32 KiB. No more is read until it is
    // empty, so a slow receiver holds back its sender instead of filling memory.
    std::string pending;
    bool eof = false;
  };
  Dir dirs[2] = {{&a, &b, &counters.up, {}, false}, {&b, &a, &counters.down, {}, false}};
  char buf[32 * 1024];
  while (!(dirs[0].eof && dirs[0].pending.empty() && dirs[1].eof && dirs[1].pending.empty())) {
    pollfd fds[4];
    int idx[4];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      Dir& d = dirs[i];
      if (!d.pending.empty()) {
        fds[n] = pollfd{d.to->native(), POLLOUT, 0};
        // Records direction times two, plus one for a write. Index 3 is direction 1 (b to a)
        // waiting to write: 3 / 2 = 1 and 3 % 2 = 1.
        idx[n++] = i * 2 + 1;
      } else if (!d.eof) {
        fds[n] = pollfd{d.from->native(), POLLIN, 0};
        idx[n++] = i * 2;
      }
    }
    if (n == 0) break;
    int r = ::poll(fds, static_cast<nfds_t>(n), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int k = 0; k < n; ++k) {
      // Hang-ups and errors also pass this test, and the recv or send below then reports what
      // happened.
      if (fds[k].revents == 0) continue;
      if (fds[k].revents & POLLNVAL) return;
      Dir& d = dirs[idx[k] / 2];
      if (idx[k] % 2 == 0) {
        ssize_t got = ::recv(d.from->native(), buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
          return;
        }
        if (got == 0) {
          d.eof = true;
          // Reads happen only while pending is empty, so everything received earlier has been
          // handed to the system before the half close follows it.
          d.to->shutdown_write();
          continue;
        }
        d.pending.assign(buf, static_cast<std::size_t>(got));
      }
      // New data is sent at once, without another poll; only what the socket will not take waits
      // for POLLOUT.
      while (!d.pending.empty()) {
        ssize_t sent = ::send(d.to->native(), d.pending.data(), d.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR) continue;
          return;
        }
        // Counts what the system accepted for sending, and does so while the relay runs, so
        // another thread can read progress.
        d.count->fetch_add(static_cast<std::uint64_t>(sent));
        d.pending.erase(0, static_cast<std::size_t>(sent));
      }
    }
    // A socket shut down from elsewhere reads as EOF on both sides and ends the loop there.
  }
}

}  // namespace tarvel::sys
