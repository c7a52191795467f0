/*
 * Replaces files whole, reads them under several bounds, makes folders and drains standard input
 * through Linux system calls, with failures returned as values. A replacement goes to a second
 * file in the target's own folder, which takes the target's name by rename once its content and
 * mode are in place. The file readers, apart from the device reader, funnel into one routine that
 * opens first and judges the open descriptor afterwards, so the checks and the bytes concern the
 * same file. Reads and writes interrupted by a signal are repeated. The functions share no state,
 * and each closes the descriptors it opens.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "common/sys/files.h"

namespace tarvel::sys {

namespace {

// Gives the folder in which the temporary file must stand: "a/b" gives "a", "/x" gives "/", and a
// bare "x" gives "." so that the path built from it stays relative.
std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Writes a temporary file, sets its mode, flushes it, closes it and moves it over the target, in
// that order. Until the rename the target is untouched, so an earlier failure leaves the old
// content in place. The temporary file shares the target's folder because rename cannot cross file
// systems.
std::expected<void, ReplaceFailure> replace_file_reporting(const std::string& path, std::string_view bytes,
                                                           const ReplaceOptions& options) {
  const std::string folder = folder_of(path);
  const bool named = !options.temp_name.empty();
  // mkostemps wants the six X directly before the suffix and overwrites them in this string, which
  // is why it is not const.
  std::string temp = named ? folder + "/" + std::string(options.temp_name)
                           : folder + "/" + std::string(options.temp_prefix) + "XXXXXX" + std::string(options.temp_suffix);
  // A named file is opened owner-only whatever the umask; fchmod below sets the final mode.
  int fd = named ? ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600)
                 : ::mkostemps(temp.data(), static_cast<int>(options.temp_suffix.size()), O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReplaceFailure{ReplaceStep::create_temp, IoError::last_os_error(), temp});
  // The error number arrives as an argument because close and unlink may change errno. fd is
  // captured by reference, so the lambda sees the -1 set after the regular close.
  auto fail = [&](ReplaceStep step, int err, std::string concerned = {}) -> std::expected<void, ReplaceFailure> {
    if (fd >= 0) ::close(fd);
    // The named file stays after a failed move: it holds the whole new content.
    if (!named || step != ReplaceStep::rename) ::unlink(temp.c_str());
    return std::unexpected(ReplaceFailure{step, IoError::os(err), std::move(concerned)});
  };
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from where it stopped. Empty
  // content skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ReplaceStep::write_temp, errno, temp);
    done += static_cast<std::size_t>(n);
  }
  // The mode is set on the descriptor so that the umask cannot narrow or widen it.
  if (::fchmod(fd, options.mode) != 0) return fail(ReplaceStep::write_temp, errno, temp);
  // The flush comes before the rename; otherwise a crash could leave the target's name on a file
  // whose content had not reached the disk.
  if (options.durable && ::fsync(fd) != 0) return fail(ReplaceStep::sync_temp, errno);
  int closing = ::close(fd);
  // Marks the descriptor as gone, so that fail does not close a number which another thread may
  // have been given meanwhile.
  fd = -1;
  // Linux releases the descriptor even when close reports EINTR, so that case counts as closed and
  // is not tried again.
  if (closing != 0 && errno != EINTR) return fail(ReplaceStep::close_temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(ReplaceStep::rename, errno);
  if (!options.durable) return {};
  // The rename itself is durable only once the folder is synced.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened counts as one that cannot be synced; errno is kept before close
  // can change it.
  int synced = dir >= 0 ? ::fsync(dir) : -1;
  int err = errno;
  if (dir >= 0) ::close(dir);
  // The target already has its new content here. This failure says that the move may not outlast a
  // crash, not that the old file is still there.
  if (synced != 0 && options.folder_sync_required) {
    return std::unexpected(ReplaceFailure{ReplaceStep::sync_folder, IoError::os(err), folder});
  }
  return {};
}

// The same replacement for callers that need the cause but not the step or the path.
std::expected<void, IoError> replace_file(const std::string& path, std::string_view bytes,
                                          const ReplaceOptions& options) {
  auto replaced = replace_file_reporting(path, bytes, options);
  if (!replaced) return std::unexpected(std::move(replaced.error().error));
  return {};
}

namespace {

// The regular file at `path`: at most `limit` bytes of it when a limit is given, from
// `tail` bytes before its end when that is given, `head` bytes from `offset` when that is.
// Each block goes to `block` when one is given, else into the result.
std::expected<std::string, IoError> read_regular_file(const std::string& path, std::optional<std::size_t> limit,
                                                      std::optional<std::size_t> tail = std::nullopt,
                                                      std::optional<std::size_t> head = std::nullopt,
                                                      std::uint64_t offset = 0, const ReadChecks* checks = nullptr,
                                                      const std::function<void(std::string_view)>* block = nullptr) {
  // Non-blocking, so that a FIFO without a writer opens at once; fstat then refuses it.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // O_NOFOLLOW concerns the last part of the path alone: links among the parent folders are still
  // followed, while a link at the end fails with ELOOP.
  if (checks != nullptr && checks->no_follow) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  auto fail = [fd](IoError error) -> std::expected<std::string, IoError> {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  struct stat info{};
  if (::fstat(fd, &info) != 0) return fail(IoError::last_os_error());
  // Opening a folder read-only succeeds on Linux, so it has to be turned away here.
  if (S_ISDIR(info.st_mode)) return fail(IoError::os(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(IoError::with_message(IoErrorKind::Other, "not a regular file"));
  // The facts come from the descriptor, not the path, so exchanging the file at the path after the
  // open cannot change what is judged. No content has been read yet.
  if (checks != nullptr && checks->accept) {
    OpenFileFacts facts;
    facts.device = info.st_dev;
    facts.inode = info.st_ino;
    facts.size = static_cast<std::uint64_t>(info.st_size);
    facts.owner = info.st_uid;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    facts.mode = info.st_mode & 07777;
    facts.changed_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    if (auto ok = checks->accept(facts); !ok) return fail(ok.error());
  }
  // With 10 bytes and a tail of 4 the read starts at 6. A file no longer than the tail is read
  // from its start, and the comparison also keeps the unsigned subtraction from wrapping.
  if (tail && static_cast<std::size_t>(info.st_size) > *tail &&
      ::lseek(fd, static_cast<off_t>(static_cast<std::size_t>(info.st_size) - *tail), SEEK_SET) < 0) {
    return fail(IoError::last_os_error());
  }
  // Seeking past the end is allowed; the first read then finds nothing and the result is empty.
  if (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(IoError::last_os_error());
  std::string out;
  std::size_t total = 0;
  std::vector<char> buffer(block == nullptr ? 65536 : checks != nullptr && checks->block_size > 0 ? checks->block_size : 1 << 20);
  // A head of 0 skips the loop, though the file has still been opened and checked.
  while (!head || total < *head) {
    // Never more than one byte past the limit, so an oversized file costs no more than that.
    std::size_t want = buffer.size();
    // With a limit of 99 and a 100-byte file, want becomes 100, and the extra byte reveals the
    // excess. total never passes the limit at this point, so the subtraction cannot wrap.
    if (limit && *limit - total < want) want = *limit - total + 1;
    if (head && *head - total < want) want = *head - total;
    ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    // A /proc entry of a process that just ended fails here with ESRCH.
    if (n < 0) return fail(IoError::last_os_error());
    // The end is found by reading, not from st_size, because /proc files report a size of 0 and
    // still have content.
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (limit && total > *limit) return fail(IoError::with_message(IoErrorKind::Other, "文件过大"));
    if (block != nullptr) {
      (*block)(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    } else {
      out.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// The limit is inclusive: a file of exactly that size is returned, and one byte more is an error,
// not a cut.
std::expected<std::string, IoError> read_file_limited(const std::string& path, std::size_t limit) {
  return read_regular_file(path, limit);
}

std::expected<std::string, IoError> read_whole_file(const std::string& path) {
  return read_regular_file(path, std::nullopt);
}

std::expected<std::string, IoError> read_file_tail(const std::string& path, std::size_t count) {
  return read_regular_file(path, std::nullopt, count);
}

std::expected<std::string, IoError> read_file_head(const std::string& path, std::size_t count) {
  return read_regular_file(path, std::nullopt, std::nullopt, count);
}

std::expected<std::string, IoError> read_file_at(const std::string& path, std::uint64_t offset, std::size_t count) {
  // off_t is signed, so a larger offset would turn negative in the cast; it is refused before the
  // file is opened.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(IoError::os(EINVAL));
  }
  return read_regular_file(path, std::nullopt, std::nullopt, count, offset);
}

std::expected<std::string, IoError> read_file_checked(const std::string& path, const ReadChecks& checks) {
  return read_regular_file(path, checks.limit, std::nullopt, std::nullopt, 0, &checks);
}

// Blocks are handed over as they are read, so a caller may have received some before an error
// comes back. The block that passes the limit is not handed over. The view points into a reused
// buffer and holds good only during the call.
std::expected<void, IoError> read_file_blocks(const std::string& path, const ReadChecks& checks,
                                              const std::function<void(std::string_view)>& block) {
  auto read = read_regular_file(path, checks.limit, std::nullopt, std::nullopt, 0, &checks, &block);
  if (!read) return std::unexpected(read.error());
  return {};
}

// Makes one entry of each successful read, which keeps record boundaries on devices that return
// one record per read.
std::expected<std::vector<std::string>, IoError> read_device_records(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  struct stat info{};
  std::optional<IoError> refused;
  if (::fstat(fd, &info) != 0) {
    refused = IoError::last_os_error();
  } else if (!S_ISCHR(info.st_mode)) {
    refused = IoError::with_message(IoErrorKind::Other, "not a character device");
  }
  if (refused) {
    ::close(fd);
    return std::unexpected(std::move(*refused));
  }
  std::vector<std::string> records;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      records.emplace_back(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // EPIPE is how a device such as /dev/kmsg reports that records were overwritten before they
    // were read; the next read goes on with later ones. A result of 0 reaches the break too, so
    // /dev/null gives an empty list.
    if (n < 0 && (errno == EPIPE || errno == EINTR)) continue;
    break;  // EAGAIN: no more records
  }
  ::close(fd);
  return records;
}

// Returns true when the folder belongs to the effective user and gives group and others no access,
// removing that access if need be. A mode of 0755 has 055 under the mask and becomes 0700; 0500
// has none and stays. Working on the descriptor ties the check and the change to one folder.
bool close_own_folder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool closed = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
                ((st.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0);
  ::close(fd);
  return closed;
}

// Makes each prefix that ends at a slash, then the whole path: "/a/b" gives "/a" and "/a/b", the
// empty prefix before the first slash being skipped. The umask still narrows the mode, and folders
// already there keep theirs.
std::expected<void, IoError> make_folders(const std::string& path, unsigned mode) {
  std::string built;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    built = path.substr(0, next);
    pos = next + 1;
    if (built.empty()) continue;
    // EEXIST is also the answer when a plain file has the name, so the stat after the loop decides
    // whether the path is a folder.
    if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(IoError::last_os_error());
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::os(ENOTDIR));
  return {};
}

// Gives nothing for a pipe or terminal. The size is that of the whole file, wherever the read
// position stands.
std::optional<std::size_t> standard_input_file_size() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::size_t>(st.st_size);
}

std::expected<std::string, IoError> read_standard_input() {
  constexpr std::size_t kBlock = 256 * 1024;
  std::string out;
  // One byte more than the file so that the read which sees its end needs no new block.
  if (auto size = standard_input_file_size(); size && *size > 0) out.reserve(*size + 1);
  std::size_t used = 0;
  for (;;) {
    // Doubling keeps the copying in proportion to the input, and kBlock is the least growth for
    // small buffers.
    if (used == out.capacity()) out.reserve(std::max(out.capacity() * 2, used + kBlock));
    // read may write only into existing elements, so the string is stretched over its capacity;
    // what lies past used is filler until the final resize cuts it off.
    out.resize(out.capacity());
    ssize_t n = ::read(STDIN_FILENO, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      out.resize(used);
      return std::unexpected(IoError::os(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace tarvel::sys
