/*
 * Carries the service pipe over a non-blocking Unix stream socket. Each read or write first polls
 * until the socket is ready or the deadline passes, then makes one transfer attempt, and goes back
 * to polling if the readiness has vanished. The deadline is an absolute time shared by both
 * directions, so successive transfers use up the same allowance until set_deadline moves it. The
 * stream owns its descriptor, and -1 marks one that is closed or moved from.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "desktop/platform/test_endpoints.h"
#include "desktop/platform/tun_pipe.h"

namespace tarvel::platform {

std::filesystem::path tun_pipe_path() {
  std::filesystem::path folder(test_endpoint_text("run_dir").value_or(std::string(kDefaultServiceRunDir)));
  return folder / kTunPipeName;
}

PipeStream::PipeStream(int fd, std::string timeout_text)
    : fd_(fd), deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
      timeout_text_(std::move(timeout_text)) {}

PipeStream::PipeStream(PipeStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_), timeout_text_(std::move(other.timeout_text_)) {}

PipeStream& PipeStream::operator=(PipeStream&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far must be closed before it is overwritten, or it would leak.
    close();
    fd_ = std::exchange(other.fd_, -1);
    deadline_ = other.deadline_;
    timeout_text_ = std::move(other.timeout_text_);
  }
  return *this;
}

PipeStream::~PipeStream() { close(); }

void PipeStream::close() {
  // The member becomes -1 as the descriptor is handed over, so a second close or the destructor
  // cannot close a number the system has since reused.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void PipeStream::set_deadline(std::chrono::steady_clock::duration from_now) {
  deadline_ = std::chrono::steady_clock::now() + from_now;
}

std::expected<void, sys::IoError> PipeStream::wait_ready(bool for_write) {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) return std::unexpected(sys::IoError::with_message(sys::IoErrorKind::TimedOut, timeout_text_));
    // The cast drops the fraction: 300.7 ms left gives 300 and a poll of 301 ms. The cap keeps the
    // value within an int; a wait cut short by it just goes round the loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
    // Rounded up so a wait never ends just before the deadline and spins.
    int timeout = static_cast<int>(std::min<long long>(left + 1, 2'000'000'000));
    pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, timeout);
    // The time left is worked out afresh after a signal, so interruptions cannot stretch the
    // deadline.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sys::IoError::last_os_error());
    if (n > 0) return {};
  }
}

std::expected<std::size_t, sys::IoError> PipeStream::read(char* data, std::size_t size) {
  if (fd_ < 0) return 0;
  for (;;) {
    if (auto ready = wait_ready(false); !ready) return std::unexpected(ready.error());
    ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Readiness was only a hint; wait again, still against the same deadline.
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (errno == ECONNRESET || errno == EPIPE) return 0;
    return std::unexpected(sys::IoError::last_os_error());
  }
}

std::expected<std::size_t, sys::IoError> PipeStream::write(const char* data, std::size_t size) {
  if (fd_ < 0) return 0;
  for (;;) {
    if (auto ready = wait_ready(true); !ready) return std::unexpected(ready.error());
    ssize_t n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (errno == ECONNRESET || errno == EPIPE) return 0;
    return std::unexpected(sys::IoError::last_os_error());
  }
}

std::optional<PipePeer> PipeStream::peer() const {
  ucred cred{};
  socklen_t length = sizeof cred;
  // The kernel supplies these credentials, so they do not depend on anything the peer sends.
  if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    return std::nullopt;
  }
  return PipePeer{static_cast<std::uint32_t>(cred.pid), static_cast<std::uint32_t>(cred.uid)};
}

std::expected<PipeStream, PipeOpenFailure> open_pipe(const std::filesystem::path& path, std::string timeout_text) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // One byte must stay free for the terminating zero that the zeroed address provides: with 108
  // bytes of sun_path, 107 fit and 108 are refused.
  if (text.size() >= sizeof address.sun_path) return std::unexpected(PipeOpenFailure::other);
  std::memcpy(address.sun_path, text.data(), text.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(PipeOpenFailure::other);
  // Non-blocking, so a listener whose queue is full answers at once instead of holding us.
  int done;
  do {
    done = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (done != 0 && errno == EINTR);
  if (done != 0) {
    // Saved first because the close below may overwrite errno.
    int error = errno;
    ::close(fd);
    if (error == ENOENT) return std::unexpected(PipeOpenFailure::absent);
    if (error == ECONNREFUSED || error == EAGAIN) return std::unexpected(PipeOpenFailure::busy);
    return std::unexpected(PipeOpenFailure::other);
  }
  return PipeStream(fd, std::move(timeout_text));
}

}  // namespace tarvel::platform
