#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "desktop/settings/temp_copy.h"

namespace tarvel::settings {

namespace {

constexpr int kNameTries = 65536;

AppError last_error() { return AppError::io(sys::IoError::last_os_error()); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::expected<std::filesystem::path, AppError> copy_to_temp_file(const std::filesystem::path& source,
                                                                 const std::filesystem::path& folder,
                                                                 const TempFileName& name) {
  std::filesystem::path temp;
  int created = -1;
  for (int i = 0; i < kNameTries && created < 0; ++i) {
    temp = folder / random_temp_name(name);
    created = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (created < 0) return std::unexpected(AppError::io(sys::IoError::os(EEXIST)));
  Fd out(created);
  auto fail = [&](AppError error) -> std::expected<std::filesystem::path, AppError> {
    ::close(out.release());
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };

  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(last_error());
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error());
    if (n == 0) break;
    for (ssize_t put = 0; put < n;) {
      ssize_t w = ::write(out.get(), buf + put, static_cast<std::size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(last_error());
      put += w;
    }
  }
  if (::fsync(out.get()) != 0) return fail(last_error());
  if (::close(out.release()) != 0 && errno != EINTR) {
    AppError error = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return temp;
}

}  // namespace tarvel::settings
