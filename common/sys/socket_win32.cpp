/*
 * Gives the socket classes and free functions their Winsock form, built on non-blocking sockets
 * and select. A call is tried first, and when it would block the thread waits in slices of at most
 * 50 ms. Between slices it looks in a process-wide set of sockets that another thread has shut
 * down, since Windows does not end such a wait by itself. shutdown_both and Listener::shutdown put
 * handles into that set; closing a socket or receiving a new one takes the handle out again. Each
 * path that may come first in the process starts Winsock before using it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/sys/io_error.h"
#include "common/sys/socket.h"
#include "common/sys/socket_address_impl.h"
#include "common/sys/wide_text.h"

namespace tarvel::sys {
namespace {

using Clock = std::chrono::steady_clock;

// Winsock is started once for the process and never stopped.
bool winsock_ready() {
  // A local static is set up once even when several threads arrive together. A failed start is
  // remembered too, so later calls also get false.
  static const bool ready = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

SOCKET handle(NativeSocket s) { return static_cast<SOCKET>(s); }

// Windows does not wake a thread waiting on a socket when another thread shuts it down
// (a listening socket cannot be shut down at all), so waits run in short slices and look
// here between them.
struct ShutSockets {
  std::mutex mutex;
  // Plain handle values, not owned. An entry must go when its handle is closed or given out again,
  // or a new socket with the same value would look shut down from the start.
  std::set<NativeSocket> sockets;
};
ShutSockets& shut_sockets() {
  static auto* s = new ShutSockets;  // never destroyed: detached threads may still wait
  return *s;
}
// Marking a handle twice has no further effect, as the set keeps one entry.
void mark_shut(NativeSocket s) {
  std::lock_guard lock(shut_sockets().mutex);
  shut_sockets().sockets.insert(s);
}
void forget_shut(NativeSocket s) {
  std::lock_guard lock(shut_sockets().mutex);
  shut_sockets().sockets.erase(s);
}
bool is_shut(NativeSocket s) {
  std::lock_guard lock(shut_sockets().mutex);
  return shut_sockets().sockets.contains(s);
}

// The longest a waiting thread goes without looking at the set, so a shutdown is noticed after
// about 50 ms at worst. A five-second wait takes about a hundred slices.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

NetError closed_error() { return NetError{NetError::Kind::Closed, "use of closed network connection"}; }
NetError timeout_error() { return NetError{NetError::Kind::Timeout, "i/o timeout"}; }

// The same short wording the Linux side gives for the same failures.
NetError wsa_error(std::string_view op, int err) {
  NetError e;
  e.os_code = err;
  std::string what;
  switch (err) {
    case WSAECONNREFUSED: e.kind = NetError::Kind::Refused; what = "connection refused"; break;
    case WSAETIMEDOUT: e.kind = NetError::Kind::Timeout; what = "connection timed out"; break;
    case WSAENETUNREACH: e.kind = NetError::Kind::Unreachable; what = "network is unreachable"; break;
    case WSAEHOSTUNREACH: e.kind = NetError::Kind::Unreachable; what = "no route to host"; break;
    case WSAECONNRESET: e.kind = NetError::Kind::Reset; what = "connection reset by peer"; break;
    case WSAECONNABORTED: e.kind = NetError::Kind::Reset; what = "software caused connection abort"; break;
    case WSAESHUTDOWN: e.kind = NetError::Kind::Reset; what = "broken pipe"; break;
    // Returns early with the plain closed text: neither the operation nor the error code is kept.
    case WSAENOTSOCK: e = closed_error(); return e;
    case WSAEADDRINUSE: what = "address already in use"; break;
    case WSAEADDRNOTAVAIL: what = "cannot assign requested address"; break;
    case WSAEACCES: what = "permission denied"; break;
    default: {
      what = os_error_text(err);
      while (!what.empty() && (what.back() == '.' || what.back() == ' ')) what.pop_back();
      // Only an ASCII capital is changed, so system messages in other scripts keep their first
      // character.
      if (!what.empty() && what[0] >= 'A' && what[0] <= 'Z') what[0] = static_cast<char>(what[0] - 'A' + 'a');
    }
  }
  e.text = op.empty() ? what : std::string(op) + ": " + what;
  return e;
}

// Reads the calling thread's last error, so it must run before another Winsock call replaces that
// value.
NetError last_error(std::string_view op) { return wsa_error(op, WSAGetLastError()); }

struct Ready {
  bool readable = false;
  bool writable = false;
  bool failed = false;  // a connect that did not succeed
};

// One select over up to two sockets, at most one slice long; none ready is all false.
std::expected<std::vector<Ready>, NetError> select_slice(const std::vector<std::pair<NativeSocket, bool>>& wanted,
                                                         Deadline deadline) {
  // The list must not be empty, as Winsock's select refuses three empty sets. A socket wanted for
  // writing also goes into the error set, because that is where Windows reports a failed connect;
  // it does not become writable.
  fd_set reads, writes, errors;
  FD_ZERO(&reads);
  FD_ZERO(&writes);
  FD_ZERO(&errors);
  for (const auto& [s, write] : wanted) {
    if (write) {
      FD_SET(handle(s), &writes);
      FD_SET(handle(s), &errors);
    } else {
      FD_SET(handle(s), &reads);
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  // A passed deadline becomes 0, which only looks, and no_deadline() becomes one slice. With 30 ms
  // left the timeout is 0 s and 30000 µs.
  left = std::clamp(left, std::chrono::microseconds(0), std::chrono::microseconds(kWaitSlice));
  timeval tv{static_cast<long>(left.count() / 1000000), static_cast<long>(left.count() % 1000000)};
  // Winsock ignores the first argument.
  int r = ::select(0, &reads, &writes, &errors, &tv);
  if (r == SOCKET_ERROR) return std::unexpected(last_error("select"));
  std::vector<Ready> out;
  // Results keep the order of the request, which the relay relies on. The flags belong to the
  // socket, not the entry: if one socket is listed for reading and for writing, both entries show
  // both flags.
  for (const auto& [s, write] : wanted) {
    out.push_back(Ready{FD_ISSET(handle(s), &reads) != 0, FD_ISSET(handle(s), &writes) != 0,
                        FD_ISSET(handle(s), &errors) != 0});
  }
  return out;
}

// Tells apart the two ways a wait ends without an error; a time-out comes back as an error
// instead.
enum class Woken { Ready, Shut };

// Waits until the socket is ready, shut down from elsewhere, or the deadline passes.
std::expected<Woken, NetError> wait_socket(NativeSocket s, bool write, Deadline deadline) {
  while (true) {
    // Looked up before each slice, so a socket already marked returns at once without a select.
    if (is_shut(s)) return Woken::Shut;
    auto ready = select_slice({{s, write}}, deadline);
    if (!ready) return std::unexpected(ready.error());
    const Ready& r = ready->front();
    if (r.readable || r.writable || r.failed) return Woken::Ready;
    // The clock is checked after the select, so a socket that becomes ready in the last slice
    // counts as ready, and a deadline already passed still gets one look.
    if (Clock::now() >= deadline) return std::unexpected(timeout_error());
  }
}

// Winsock has no flag for a single non-blocking call, so the mode is set on the socket itself. The
// loops here depend on it: they expect WSAEWOULDBLOCK instead of a blocked thread.
bool set_nonblocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

struct SockAddr {
  sockaddr_storage storage{};
  int len = 0;
};

bool make_addr(std::string_view ip, std::uint16_t port, SockAddr& out) {
  // The address functions need a started Winsock, and is_ip_literal may be the first call in the
  // process.
  if (!winsock_ready()) return false;
  out.len = static_cast<decltype(out.len)>(detail::fill_sockaddr(ip, port, out.storage));
  return out.len != 0;
}

std::string addr_ip(const sockaddr_storage& s) { return detail::sockaddr_ip(s); }

std::uint16_t addr_port(const sockaddr_storage& s) { return detail::sockaddr_port(s); }

// A new socket that no child process inherits, in non-blocking mode.
std::expected<SOCKET, NetError> new_socket(int family) {
  if (!winsock_ready()) return std::unexpected(NetError{NetError::Kind::Other, "socket: winsock did not start"});
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(last_error("socket"));
  // A handle value the system hands out again is a new socket, not the one shut down before.
  forget_shut(s);
  set_nonblocking(s);
  return s;
}

void close_native(NativeSocket s) {
  // Closing a moved-from or already closed socket ends here without a system call.
  if (s == kNoSocket) return;
  ::closesocket(handle(s));
  forget_shut(s);
}

// The interface index of an adapter named by its friendly name (the name the adapter list
// gives) or by its own interface name.
std::optional<ULONG> interface_index(std::string_view name) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // When the buffer is too small the call writes the size it needs into size, and the next round
  // allocates that. The list can grow in between, hence up to four tries.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC,
                                  GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                      GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result == NO_ERROR) {
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
      // The comparison is exact, including case. The entries are linked inside buffer, so they are
      // valid only while it lives.
      if (a->FriendlyName != nullptr && utf8_from_wide(a->FriendlyName) == name) return a->IfIndex;
    }
  }
  // if_nametoindex needs a terminated string, which a string_view does not promise. This step also
  // runs when the adapter list could not be read.
  std::string text(name);
  ULONG index = ::if_nametoindex(text.c_str());
  if (index != 0) return index;
  return std::nullopt;
}

}  // namespace

Socket::~Socket() { close(); }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The socket held so far is closed before the other one's handle moves in; without the self
    // check, assigning a socket to itself would close it.
    close();
    fd_ = other.fd_.exchange(kNoSocket);
  }
  return *this;
}

// The exchange lets just one caller get the handle, so it is closed once even if close runs again
// from the destructor.
void Socket::close() { close_native(fd_.exchange(kNoSocket)); }

std::expected<std::size_t, NetError> Socket::read_some(char* data, std::size_t size, Deadline deadline) {
  NativeSocket s = fd_;
  if (s == kNoSocket) return std::unexpected(closed_error());
  // recv takes an int length, so a larger request is cut to 1 GiB; the caller sees a short read,
  // which read_some allows anyway.
  int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  while (true) {
    // Checked before the read, so bytes still queued are not returned once the socket is marked.
    if (is_shut(s)) return 0;  // as a socket shut down for reading: the end of the stream
    int n = ::recv(handle(s), data, chunk, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = WSAGetLastError();
    if (err == WSAESHUTDOWN) return 0;
    if (err != WSAEWOULDBLOCK) return std::unexpected(wsa_error("read", err));
    // Woken::Shut needs no branch here, because the check at the top of the loop turns it into the
    // end of the stream.
    auto w = wait_socket(s, false, deadline);
    if (!w) return std::unexpected(w.error());
  }
}

std::expected<void, NetError> Socket::write_all(std::string_view data, Deadline deadline) {
  NativeSocket s = fd_;
  if (s == kNoSocket) return std::unexpected(closed_error());
  while (!data.empty()) {
    // Larger data goes out in pieces that fit send's int length: 3 GiB takes at least three calls.
    int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
    int n = ::send(handle(s), data.data(), chunk, 0);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return std::unexpected(wsa_error("write", err));
    auto w = wait_socket(s, true, deadline);
    if (!w) return std::unexpected(w.error());
    // A shut socket gives "write: broken pipe" with kind Reset, as EPIPE does on Linux.
    if (*w == Woken::Shut) return std::unexpected(wsa_error("write", WSAESHUTDOWN));
  }
  return {};
}

void Socket::shutdown_write() {
  NativeSocket s = fd_;
  if (s != kNoSocket) ::shutdown(handle(s), SD_SEND);
}

void Socket::shutdown_both() {
  NativeSocket s = fd_;
  if (s == kNoSocket) return;
  // The mark is set before the system call, so a thread that the call itself wakes already finds
  // it.
  mark_shut(s);
  ::shutdown(handle(s), SD_BOTH);
}

std::string Socket::peer_ip() const {
  SockAddr a;
  // The length goes in as the room available and comes back as the size used. If the socket is
  // closed or not connected the call fails and the result is empty.
  a.len = sizeof a.storage;
  if (::getpeername(handle(fd_), reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0) return {};
  return addr_ip(a.storage);
}

std::uint16_t Socket::peer_port() const {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getpeername(handle(fd_), reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0) return 0;
  return addr_port(a.storage);
}

std::string Socket::local_ip() const {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getsockname(handle(fd_), reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0) return {};
  return addr_ip(a.storage);
}

std::uint16_t Socket::local_port() const {
  SockAddr a;
  a.len = sizeof a.storage;
  if (::getsockname(handle(fd_), reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0) return 0;
  return addr_port(a.storage);
}

Listener::~Listener() { close_native(fd_.exchange(kNoSocket)); }

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // The inner exchange empties the other listener, the outer one installs its handle and returns
    // the old one for closing.
    close_native(fd_.exchange(other.fd_.exchange(kNoSocket)));
    port_ = other.port_;
  }
  return *this;
}

std::expected<Listener, NetError> Listener::bind(std::string_view ip, std::uint16_t port, int backlog) {
  SockAddr addr;
  if (!make_addr(ip, port, addr)) return std::unexpected(NetError{NetError::Kind::Other, "invalid address " + std::string(ip)});
  auto s = new_socket(addr.storage.ss_family);
  if (!s) return std::unexpected(s.error());
  // Without it another program could bind the same port with SO_REUSEADDR and take
  // connections meant for this one.
  BOOL one = TRUE;
  ::setsockopt(*s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(*s, reinterpret_cast<sockaddr*>(&addr.storage), addr.len) != 0 || ::listen(*s, backlog) != 0) {
    // The error is taken before close_native, whose own calls could replace the thread's last
    // error.
    NetError e = last_error("listen tcp " + join_host_port(ip, port));
    close_native(*s);
    return std::unexpected(e);
  }
  Listener l;
  l.fd_ = *s;
  // Port 0 lets the system choose, so the actual port is read back for port().
  SockAddr bound;
  bound.len = sizeof bound.storage;
  ::getsockname(*s, reinterpret_cast<sockaddr*>(&bound.storage), &bound.len);
  l.port_ = addr_port(bound.storage);
  return l;
}

std::expected<Socket, NetError> Listener::accept(Deadline deadline) {
  while (true) {
    // Loaded afresh each round, so a listener emptied in the meantime ends the loop with kind
    // Closed.
    NativeSocket l = fd_;
    if (l == kNoSocket || is_shut(l)) return std::unexpected(closed_error());
    SOCKET s = ::accept(handle(l), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      // The system may reuse a handle value that was marked earlier, so an old mark must not carry
      // over to this connection.
      forget_shut(s);
      // Accepted sockets do not pass through new_socket, so inheritance by child processes and
      // blocking mode are both turned off here.
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      set_nonblocking(s);
      BOOL one = TRUE;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      return Socket(s);
    }
    int err = WSAGetLastError();
    if (err == WSAECONNRESET) continue;  // the peer gave up before we took it
    if (err == WSAENOTSOCK || err == WSAEINVAL) return std::unexpected(closed_error());
    if (err == WSAEMFILE || err == WSAENOBUFS) {
      // Out of sockets: back off instead of spinning; the caller's loop goes on.
      Sleep(100);
      if (Clock::now() >= deadline) return std::unexpected(timeout_error());
      continue;
    }
    if (err != WSAEWOULDBLOCK) return std::unexpected(wsa_error("accept", err));
    // A listening socket counts as readable when a connection is waiting. If another thread takes
    // it first, accept would block again and the loop returns here.
    auto w = wait_socket(l, false, deadline);
    if (!w) return std::unexpected(w.error());
    if (*w == Woken::Shut) return std::unexpected(closed_error());
  }
}

void Listener::shutdown() {
  NativeSocket l = fd_;
  // Only leaves a mark; a thread in accept sees it after its current slice. The handle stays open
  // until the Listener is destroyed or assigned over.
  if (l != kNoSocket) mark_shut(l);
}

std::expected<Socket, NetError> tcp_connect(std::string_view ip, std::uint16_t port, Deadline deadline,
                                            std::string_view interface_name) {
  SockAddr addr;
  if (!make_addr(ip, port, addr)) return std::unexpected(NetError{NetError::Kind::Other, "invalid address " + std::string(ip)});
  auto created = new_socket(addr.storage.ss_family);
  if (!created) return std::unexpected(created.error());
  // The Socket owns the handle from here on, so each early return closes it.
  Socket s(*created);
  if (!interface_name.empty()) {
    std::string name(interface_name);
    auto index = interface_index(name);
    if (!index) return std::unexpected(NetError{NetError::Kind::Other, "bind to interface " + name + ": no such device"});
    // The IPv4 option takes the index in network byte order, the IPv6 one in host order.
    DWORD value = addr.storage.ss_family == AF_INET ? htonl(*index) : *index;
    // The level and option must match the address family of the socket, so all three values are
    // chosen by the same test.
    int level = addr.storage.ss_family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6;
    int option = addr.storage.ss_family == AF_INET ? IP_UNICAST_IF : IPV6_UNICAST_IF;
    if (::setsockopt(*created, level, option, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
      return std::unexpected(last_error("bind to interface " + name));
    }
  }
  BOOL one = TRUE;
  ::setsockopt(*created, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (::connect(*created, reinterpret_cast<sockaddr*>(&addr.storage), addr.len) == 0) return s;
  // Reading the last error does not clear it, so last_error sees the same code again.
  // WSAEWOULDBLOCK means the connect goes on in the background.
  if (WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_error("connect"));
  // Uses select_slice directly, because wait_socket reports a failed connect and a finished one
  // alike as Ready.
  while (true) {
    if (is_shut(*created)) return std::unexpected(closed_error());
    auto ready = select_slice({{*created, true}}, deadline);
    if (!ready) return std::unexpected(ready.error());
    const Ready& r = ready->front();
    if (r.failed) {
      int err = 0;
      int len = sizeof err;
      ::getsockopt(*created, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      // Should the system give no code for the failure, it is reported as refused, so that an
      // error is never built from code 0.
      return std::unexpected(wsa_error("connect", err != 0 ? err : WSAECONNREFUSED));
    }
    if (r.writable) return s;
    if (Clock::now() >= deadline) return std::unexpected(timeout_error());
  }
}

std::expected<std::vector<std::string>, NetError> resolve_host(std::string_view host) {
  if (!winsock_ready()) return std::unexpected(NetError{NetError::Kind::Other, "lookup: winsock did not start"});
  std::wstring name = wide_from_utf8(host);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  int rc = ::GetAddrInfoW(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // Here a temporary resolver failure (WSATRY_AGAIN) also reads as "no such host".
    if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == WSANO_RECOVERY || rc == WSATRY_AGAIN) {
      return std::unexpected(NetError{NetError::Kind::NoSuchHost, "no such host"});
    }
    // The empty operation leaves out the prefix and its colon, so just the system's text remains.
    return std::unexpected(NetError{NetError::Kind::NoSuchHost, wsa_error("", rc).text});
  }
  std::vector<std::string> out;
  for (ADDRINFOW* p = res; p != nullptr; p = p->ai_next) {
    sockaddr_storage s{};
    std::memcpy(&s, p->ai_addr, std::min<std::size_t>(p->ai_addrlen, sizeof s));
    std::string ip = addr_ip(s);
    // The resolver's order is kept, with only the first copy of a repeated address.
    bool seen = std::find(out.begin(), out.end(), ip) != out.end();
    if (!ip.empty() && !seen) out.push_back(ip);
  }
  ::FreeAddrInfoW(res);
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
  // One pending buffer per direction: a direction whose reader is slow waits to write
  // while the other direction keeps moving.
  struct Dir {
    Socket* from;
    Socket* to;
    std::atomic<std::uint64_t>* count;
    // Holds at most one 32 KiB read. The direction reads again only when it is empty, which limits
    // memory and slows the sender to the receiver's pace.
    std::string pending;
    bool eof = false;
  };
  Dir dirs[2] = {{&a, &b, &counters.up, {}, false}, {&b, &a, &counters.down, {}, false}};
  char buf[32 * 1024];
  while (!(dirs[0].eof && dirs[0].pending.empty() && dirs[1].eof && dirs[1].pending.empty())) {
    // A socket shut down from elsewhere ends the relay, as its end of stream does on Linux.
    if (!a.valid() || !b.valid() || is_shut(a.native()) || is_shut(b.native())) return;
    std::vector<std::pair<NativeSocket, bool>> wanted;
    int idx[2];
    for (int i = 0; i < 2; ++i) {
      Dir& d = dirs[i];
      if (!d.pending.empty()) {
        // The size before the append is the index the new entry will get. The stored value is the
        // direction times two, plus one for a write: 2 means direction 1 (b to a) waiting to read.
        idx[wanted.size()] = i * 2 + 1;
        wanted.emplace_back(d.to->native(), true);
      } else if (!d.eof) {
        idx[wanted.size()] = i * 2;
        wanted.emplace_back(d.from->native(), false);
      }
    }
    if (wanted.empty()) break;
    // Even without a deadline this returns after one slice, so the shutdown check at the top of
    // the loop runs at least every 50 ms or so on an idle relay.
    auto ready = select_slice(wanted, no_deadline());
    if (!ready) return;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      const Ready& r = (*ready)[k];
      // An entry may pass on a flag meant for the other direction: if b is wanted for writing by
      // one and for reading by the other, writable alone lets both through. The recv then gives
      // WSAEWOULDBLOCK and the entry is skipped.
      if (!r.readable && !r.writable && !r.failed) continue;
      Dir& d = dirs[idx[k] / 2];
      if (idx[k] % 2 == 0) {
        int got = ::recv(handle(d.from->native()), buf, sizeof buf, 0);
        if (got < 0) {
          if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
          return;
        }
        if (got == 0) {
          d.eof = true;
          // pending is empty whenever a read happens, so earlier bytes were handed over before the
          // half close. The opposite direction keeps running.
          d.to->shutdown_write();
          continue;
        }
        d.pending.assign(buf, static_cast<std::size_t>(got));
      }
      // Sends straight after reading, without waiting for another select. A partial send loops,
      // and a full send buffer leaves the rest for a later round.
      while (!d.pending.empty()) {
        int sent = ::send(handle(d.to->native()), d.pending.data(), static_cast<int>(d.pending.size()), 0);
        if (sent < 0) {
          if (WSAGetLastError() == WSAEWOULDBLOCK) break;
          return;
        }
        // Bytes count once the system has accepted them, not when the peer has read them.
        d.count->fetch_add(static_cast<std::uint64_t>(sent));
        d.pending.erase(0, static_cast<std::size_t>(sent));
      }
    }
  }
}

}  // namespace tarvel::sys
