/*
 * Creates a randomly named file that did not exist before, copies the source into it block by
 * block, syncs and closes it, and returns its path. From creation on, a failure closes and unlinks
 * the file before the error goes out. A write error inside the read callback is kept in a local
 * and looked at after the read.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "common/sys/files.h"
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
  // Leaves -1 behind, so the destructor does not close the same descriptor again.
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
    // A taken name is the one error worth another try; something like a missing folder would fail
    // for each name.
    if (created < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (created < 0) return std::unexpected(AppError::io(sys::IoError::os(EEXIST)));
  Fd out(created);
  auto fail = [&](AppError error) -> std::expected<std::filesystem::path, AppError> {
    ::close(out.release());
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };

  // Read as every file is: a FIFO or device named like the source fails at once.
  std::optional<AppError> unwritten;
  auto read = sys::read_file_blocks(source.string(), {}, [&](std::string_view bytes) {
    // write() may take part of a block: if 1000 of 4096 bytes go out, the next round sends the
    // remaining 3096. Once a write has failed, later blocks are skipped.
    for (std::size_t put = 0; put < bytes.size() && !unwritten;) {
      ssize_t w = ::write(out.get(), bytes.data() + put, bytes.size() - put);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        unwritten = last_error();
        break;
      }
      put += static_cast<std::size_t>(w);
    }
  });
  if (!read) return fail(AppError::io(read.error()));
  if (unwritten) return fail(std::move(*unwritten));
  if (::fsync(out.get()) != 0) return fail(last_error());
  // Linux frees the descriptor even when close() is interrupted, so EINTR is not a failure here
  // and the close is not repeated; the bytes are already synced.
  if (::close(out.release()) != 0 && errno != EINTR) {
    AppError error = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return temp;
}

}  // namespace tarvel::settings
