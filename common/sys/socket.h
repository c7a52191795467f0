// TCP sockets over IPv4 and IPv6: connecting with a deadline, listening, reading and
// writing with deadlines, name lookup and a two-way relay. Error texts follow the short
// lower-case wording proxy cores print ("connect: connection refused", "i/o timeout").
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys/io_error.h"

namespace tarvel::sys {

using Deadline = std::chrono::steady_clock::time_point;
inline Deadline no_deadline() { return Deadline::max(); }
inline Deadline deadline_in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// The system's socket handle: a descriptor here, a SOCKET (a pointer-sized handle) on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

struct NetError {
  enum class Kind { Refused, Timeout, NoSuchHost, Unreachable, Reset, Closed, Other };
  Kind kind = Kind::Other;
  std::string text;  // "connect: connection refused", "i/o timeout", "no such host", ...
  int os_code = 0;   // the system's error number behind it; 0 for an error of our own
};

// A socket failure as the system reports it, for callers that pass I/O errors on: the
// system's error and its kind; a passed deadline is a time-out; else the text above.
IoError system_error_of(const NetError& error);

class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.fd_.exchange(kNoSocket)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return fd_ != kNoSocket; }
  // Up to `size` bytes; 0 means the peer closed its side.
  std::expected<std::size_t, NetError> read_some(char* data, std::size_t size, Deadline deadline);
  std::expected<void, NetError> write_all(std::string_view data, Deadline deadline);
  // Reads until `size` bytes have arrived; a close before that is an error.
  std::expected<void, NetError> read_exact(char* data, std::size_t size, Deadline deadline);
  void shutdown_write();
  // Ends a connection after an error reply: stops sending, then reads and drops what the
  // peer still sends (for at most `wait`, until kLingerDrainLimit bytes or more are gone),
  // so the reply is not lost to a reset.
  static constexpr std::size_t kLingerDrainLimit = 65'536;
  void linger_close(std::chrono::milliseconds wait = std::chrono::milliseconds(500));
  // Safe from another thread while the owner waits on the socket: it wakes the owner.
  void shutdown_both();
  void close();

  std::string peer_ip() const;
  std::uint16_t peer_port() const;
  std::string local_ip() const;
  std::uint16_t local_port() const;

  NativeSocket native() const { return fd_; }

 private:
  std::atomic<NativeSocket> fd_{kNoSocket};
};

class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& other) noexcept : fd_(other.fd_.exchange(kNoSocket)), port_(other.port_) {}
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds an IP literal; port 0 takes any free port.
  static std::expected<Listener, NetError> bind(std::string_view ip, std::uint16_t port, int backlog = 256);
  // An error of kind Timeout when the deadline passes; kind Closed after shutdown().
  std::expected<Socket, NetError> accept(Deadline deadline);
  std::uint16_t port() const { return port_; }
  // Wakes a thread blocked in accept; later accepts fail with kind Closed.
  void shutdown();

 private:
  std::atomic<NativeSocket> fd_{kNoSocket};
  std::uint16_t port_ = 0;
};

// Connects to an IP literal. A non-empty interface name binds the socket to that device
// first, so the connection leaves through it whatever the routing table says.
std::expected<Socket, NetError> tcp_connect(std::string_view ip, std::uint16_t port, Deadline deadline,
                                            std::string_view interface_name = {});

// The system resolver: the addresses of a host name as IP literals, in the resolver's order.
std::expected<std::vector<std::string>, NetError> resolve_host(std::string_view host);

bool is_ip_literal(std::string_view text);
bool is_loopback_ip(std::string_view text);
// "1.2.3.4:80" or "[::1]:80".
std::string join_host_port(std::string_view host, std::uint16_t port);

// One port that was free on 127.0.0.1 at the moment of the call.
std::expected<std::uint16_t, NetError> free_loopback_port();

struct RelayCounters {
  std::atomic<std::uint64_t> up{0};    // bytes from a to b
  std::atomic<std::uint64_t> down{0};  // bytes from b to a
};

// Copies bytes both ways until both sides have closed, one side fails, or a socket is
// shut down from elsewhere. A side that closes is passed on as a half close. Never blocks
// one direction on the other.
void relay(Socket& a, Socket& b, RelayCounters& counters);

}  // namespace tarvel::sys
