#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

#include "common/sync/named_thread.h"
#include "common/sys/clock.h"
#include "common/sys/io_error.h"
#include "service/connection.h"
#include "service/machine_config.h"
#include "service/owned_file.h"
#include "service/pipe.h"
#include "service/warnings.h"

namespace service {

namespace {

using namespace std::chrono_literals;

Error brokenPipe() { return Error{"broken pipe", {}}; }

Error osError() { return Error{tarvel::sys::IoError::last_os_error().text(), {}}; }

// Closes a descriptor when the scope ends.
struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for the listening socket or the stop event; true when a client is waiting.
Result<bool> waitForClient(int listenFd, int stopped) {
  pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopped, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(osError());
    if ((fds[1].revents & POLLIN) != 0) return false;
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) return true;
  }
}

// The listening socket and its name, closed and removed when the instance ends unless a
// client took the instance earlier.
struct instance {
  int fd = -1;
  std::string name;
  void release() {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    ::unlink(name.c_str());
  }
  ~instance() { release(); }
};

Result<void> servePipe(const tarvel::sync::Context& ctx, instance& listener,
                       const consoleIdentity& user, guard& g, const consoleFunc& console,
                       const desktopFunc& desktop, sessionSignal& signal) {
  const std::string& listening = user.session;
  pipeIO io;
  tarvel::sync::Context child = ctx.child();
  auto started = tarvel::sync::spawn_named("service-pipe-watch", [&] {
    if (signal.wait(child.token())) child.cancel();
    io.Close();
  });
  if (!started) return fail(std::string(kNoThread));
  std::jthread watcher = std::move(*started);
  struct cleanup {
    tarvel::sync::Context& child;
    std::jthread& watcher;
    ~cleanup() {
      child.cancel();
      if (watcher.joinable()) watcher.join();
    }
  } done{child, watcher};

  auto waiting = waitForClient(listener.fd, io.stoppedEvent());
  if (child.done()) return {};
  if (!waiting) return std::unexpected(waiting.error());
  if (!*waiting) return {};
  int sock = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (sock < 0) return std::unexpected(osError());
  io.attach(sock);
  peer client;
  client.acceptedAt = tarvel::sys::boot_clock_seconds();
  // One instance: once a client is in, nobody else can reach the name.
  listener.release();

  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(osError());
  client.pid = static_cast<std::uint32_t>(cred.pid);
  client.uid = cred.uid;
  fdGuard pidfd{static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0))};
  client.pidfd = pidfd.fd;

  if (!localSession(client, listening, console)) return {};
  // Last the holders of the client's end, as near to serving as the checks allow.
  Result<void> ok = verifyDesktop(client, user, desktop);
  if (ok) ok = untouchedClient(client);
  if (ok) ok = soleHolder(client, sock);
  if (!ok) {
    logServiceWarning("拒绝 TUN 服务管道连接：" + ok.error().message);
    return std::unexpected(ok.error());
  }
  serve(g, io, [&] { return !child.done() && localSession(client, listening, console); });
  return {};
}

}  // namespace

void sessionSignal::raise() {
  std::lock_guard l(m_);
  pending_ = true;
  cv_.notify_all();
}

bool sessionSignal::wait(std::stop_token stop) {
  std::unique_lock l(m_);
  if (!cv_.wait(l, stop, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool sessionSignal::pending() {
  std::lock_guard l(m_);
  return pending_;
}

pipeIO::pipeIO() : fd_(-1), stopped_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

pipeIO::~pipeIO() {
  if (fd_ >= 0) ::close(fd_);
  if (stopped_ >= 0) ::close(stopped_);
}

void pipeIO::Close() {
  std::uint64_t one = 1;
  while (::write(stopped_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool pipeIO::stopped() const {
  pollfd p{stopped_, POLLIN, 0};
  // A failed look counts as stopped.
  return stopped_ < 0 || ::poll(&p, 1, 0) != 0;
}

Result<void> pipeIO::waitFor(short events) {
  if (fd_ < 0 || stopped()) return std::unexpected(brokenPipe());
  pollfd fds[2] = {{fd_, events, 0}, {stopped_, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return std::unexpected(brokenPipe());
    if (fds[0].revents != 0) return {};
  }
}

Result<std::size_t> pipeIO::Read(char* buffer, std::size_t size) {
  while (true) {
    if (auto w = waitFor(POLLIN); !w) return std::unexpected(w.error());
    ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The client closing its end is the broken pipe.
    if (n <= 0) return std::unexpected(brokenPipe());
    return static_cast<std::size_t>(n);
  }
}

Result<std::size_t> pipeIO::Write(const char* data, std::size_t size) {
  while (true) {
    if (auto w = waitFor(POLLOUT); !w) return std::unexpected(w.error());
    ssize_t n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(brokenPipe());
    return static_cast<std::size_t>(n);
  }
}

Result<void> listenOnce(const tarvel::sync::Context& ctx, guard& g, const consoleFunc& console,
                        const desktopFunc& desktop, sessionSignal& signal) {
  auto user = console();
  if (!user) return std::unexpected(user.error());
  unsigned uid = 0;
  auto [end, ec] = std::from_chars(user->user.data(), user->user.data() + user->user.size(), uid);
  if (ec != std::errc() || end != user->user.data() + user->user.size()) return fail("控制台用户无效");

  machineConfig config = readMachineConfig();
  if (auto dir = safeRunDir(config.RunDir); !dir) return dir;
  const std::string name = config.RunDir + "/" + std::string(kPipeName);
  // The socket is made under a name of its own and moved into place only once it has its owner
  // and mode and listens, so a client never meets it half made (root's mode, or not listening).
  const std::string fresh = name + ".new";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fresh.size() >= sizeof addr.sun_path) return fail("服务管道路径过长");
  std::memcpy(addr.sun_path, fresh.c_str(), fresh.size() + 1);

  instance listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), fresh};
  if (listener.fd < 0) return std::unexpected(osError());
  // Names left by an ended service are replaced; only one service holds the run folder.
  ::unlink(fresh.c_str());
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chown(fresh.c_str(), uid, 0) != 0 || ::chmod(fresh.c_str(), 0600) != 0 || ::listen(listener.fd, 1) != 0 ||
      ::rename(fresh.c_str(), name.c_str()) != 0) {
    return std::unexpected(osError());
  }
  listener.name = name;
  return servePipe(ctx, listener, *user, g, console, desktop, signal);
}

Result<void> serveNamed(const tarvel::sync::Context& ctx, guard& g, const consoleFunc& console,
                        const desktopFunc& desktop, sessionSignal& signal) {
  auto backoff = 0ms;
  while (!ctx.done()) {
    if (listenOnce(ctx, g, console, desktop, signal)) {
      backoff = 0ms;
      continue;
    }
    backoff = std::clamp(backoff * 2, 100ms, 2000ms);
    ctx.sleep_for(backoff);
  }
  return {};
}

}  // namespace service
