// The service pipe as a Windows named pipe. Each read and write is overlapped and waited
// for until the stream's deadline, then cancelled. The handle is kept in the stream's
// int, as Windows keeps handles within 32 bits for exactly such uses.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "common/sys/wide_text.h"
#include "desktop/platform/test_endpoints.h"
#include "desktop/platform/tun_pipe.h"

namespace tarvel::platform {

namespace {

HANDLE handle_of(int fd) { return LongToHandle(fd); }

class Event {
 public:
  Event() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (event_ != nullptr) CloseHandle(event_);
  }
  HANDLE get() const { return event_; }

 private:
  HANDLE event_;
};

bool is_gone(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
}

// True when the serving process runs as the system account: the one identity a service
// has that a user's program cannot take.
bool runs_as_system(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  bool system = false;
  HANDLE token = nullptr;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
      system = IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, WinLocalSystemSid) != FALSE;
    }
    CloseHandle(token);
  }
  CloseHandle(process);
  return system;
}

}  // namespace

std::filesystem::path tun_pipe_path() {
  // Test builds may name another pipe, so tests never meet an installed service.
  std::string name = test_endpoint_text("pipe_name").value_or(std::string(kTunPipeName));
  return std::filesystem::path(L"\\\\.\\pipe\\" + sys::wide_from_utf8(name));
}

PipeStream::PipeStream(int fd, std::string timeout_text)
    : fd_(fd), deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
      timeout_text_(std::move(timeout_text)) {}

PipeStream::PipeStream(PipeStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_), timeout_text_(std::move(other.timeout_text_)) {}

PipeStream& PipeStream::operator=(PipeStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    deadline_ = other.deadline_;
    timeout_text_ = std::move(other.timeout_text_);
  }
  return *this;
}

PipeStream::~PipeStream() { close(); }

void PipeStream::close() {
  if (fd_ >= 0) CloseHandle(handle_of(std::exchange(fd_, -1)));
}

void PipeStream::set_deadline(std::chrono::steady_clock::duration from_now) {
  deadline_ = std::chrono::steady_clock::now() + from_now;
}

// Not used on this platform: each operation waits on its own event.
std::expected<void, sys::IoError> PipeStream::wait_ready(bool) { return {}; }

namespace {

// One overlapped transfer, waited for until the deadline.
std::expected<std::size_t, sys::IoError> transfer(HANDLE pipe, bool for_write, char* data, std::size_t size,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  const std::string& timeout_text) {
  Event event;
  if (event.get() == nullptr) return std::unexpected(sys::IoError::last_os_error());
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  DWORD count = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  DWORD done = 0;
  BOOL ok = for_write ? WriteFile(pipe, data, count, nullptr, &overlapped) : ReadFile(pipe, data, count, nullptr, &overlapped);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (!ok && error != ERROR_IO_PENDING) {
    // A message longer than the buffer: the rest comes with the next read.
    if (error == ERROR_MORE_DATA) return static_cast<std::size_t>(count);
    if (is_gone(error)) return 0;
    return std::unexpected(sys::IoError::os(static_cast<int>(error)));
  }
  auto now = std::chrono::steady_clock::now();
  auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1 : 0;
  DWORD waited = WaitForSingleObject(event.get(), static_cast<DWORD>(std::min<long long>(left, 0x7fffffff)));
  if (waited != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &overlapped);
    // The transfer may have finished as it was cancelled; its result stands then.
    if (!GetOverlappedResult(pipe, &overlapped, &done, TRUE)) {
      return std::unexpected(sys::IoError::with_message(sys::IoErrorKind::TimedOut, timeout_text));
    }
    return static_cast<std::size_t>(done);
  }
  if (!GetOverlappedResult(pipe, &overlapped, &done, FALSE)) {
    error = GetLastError();
    if (error == ERROR_MORE_DATA) return static_cast<std::size_t>(done);
    if (is_gone(error)) return 0;
    return std::unexpected(sys::IoError::os(static_cast<int>(error)));
  }
  return static_cast<std::size_t>(done);
}

}  // namespace

std::expected<std::size_t, sys::IoError> PipeStream::read(char* data, std::size_t size) {
  if (fd_ < 0) return 0;
  if (std::chrono::steady_clock::now() >= deadline_) {
    return std::unexpected(sys::IoError::with_message(sys::IoErrorKind::TimedOut, timeout_text_));
  }
  return transfer(handle_of(fd_), false, data, size, deadline_, timeout_text_);
}

std::expected<std::size_t, sys::IoError> PipeStream::write(const char* data, std::size_t size) {
  if (fd_ < 0) return 0;
  if (std::chrono::steady_clock::now() >= deadline_) {
    return std::unexpected(sys::IoError::with_message(sys::IoErrorKind::TimedOut, timeout_text_));
  }
  return transfer(handle_of(fd_), true, const_cast<char*>(data), size, deadline_, timeout_text_);
}

// The uid is 0 when the serving process runs as the system account, 1 otherwise.
std::optional<PipePeer> PipeStream::peer() const {
  ULONG pid = 0;
  if (fd_ < 0 || !GetNamedPipeServerProcessId(handle_of(fd_), &pid) || pid == 0) return std::nullopt;
  return PipePeer{static_cast<std::uint32_t>(pid), runs_as_system(pid) ? 0u : 1u};
}

std::expected<PipeStream, PipeOpenFailure> open_pipe(const std::filesystem::path& path, std::string timeout_text) {
  // Reading and writing data is all the service's access list grants a user: asking for
  // more (GENERIC_WRITE includes changing the pipe's attributes) is refused. Identification
  // only: the server may learn who we are but not act as us.
  HANDLE pipe = CreateFileW(path.c_str(), FILE_READ_DATA | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::unexpected(PipeOpenFailure::absent);
    if (error == ERROR_PIPE_BUSY) return std::unexpected(PipeOpenFailure::busy);
    return std::unexpected(PipeOpenFailure::other);
  }
  // The handle stays in byte read mode: switching it to message reads needs the attribute
  // right it does not hold, and the stream reads the frames as bytes either way.
  return PipeStream(static_cast<int>(HandleToLong(pipe)), std::move(timeout_text));
}

}  // namespace tarvel::platform
