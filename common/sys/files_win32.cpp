// Files on Windows: UTF-8 names become UTF-16, and absolute paths take the \\?\ form so
// that names past MAX_PATH work. Windows has no mode bits: a new file takes the access
// rules of its folder, which for the user's data folders admit only the user.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "common/sys/files.h"
#include "common/sys/wide_text.h"

namespace tarvel::sys {

namespace {

// The absolute, extended-length form of a path; a path the system cannot make absolute
// is passed on as it is, so the call that uses it reports the error.
std::wstring system_path(const std::string& path) {
  // The extended form switches off the system's own clean-up of names, so slashes are turned and
  // the path made absolute before the prefix goes on. "C:/a" becomes "\\?\C:\a", and
  // "//server/share" becomes "\\?\UNC\server\share".
  std::wstring wide = wide_from_utf8(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  if (wide.starts_with(L"\\\\?\\")) return wide;
  // With no buffer the call returns the room needed, counting the terminating null; the second
  // call returns the length without it. A result not below size means the path no longer fits, for
  // example because the current folder changed in between.
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  DWORD got = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (got == 0 || got >= size) return wide;
  full.resize(got);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The folder part, up to the last separator of either kind.
std::wstring folder_of(const std::wstring& path) {
  auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
}

// Must be called straight after the failed call, before another one replaces the thread's error
// code. The value is built before a File in the returning function closes its handle.
std::unexpected<IoError> last_error() { return std::unexpected(IoError::last_os_error()); }

// Owns one handle and closes it when it goes out of scope. Copying is forbidden, as two owners
// would close the same handle twice.
class File {
 public:
  explicit File(HANDLE handle) : handle_(handle) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Can be called again without harm: the handle is swapped for the invalid value before closing,
  // so the destructor finds nothing to do. The result matters to the writer, which reports a
  // failed close as a step of its own.
  bool close() {
    if (handle_ == INVALID_HANDLE_VALUE) return true;
    return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != FALSE;
  }

 private:
  HANDLE handle_;
};

// The process id and a counter go into the seed along with random_device, so that calls in one
// process, or in two, differ even if that source repeats itself. The names need not be unique,
// because the caller tries again on a clash.
std::wstring random_letters(std::size_t count) {
  static std::atomic<unsigned> counter{0};
  std::mt19937 generator(std::random_device{}() ^ (GetCurrentProcessId() * 2654435761u) ^ counter.fetch_add(1));
  static constexpr wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // The bounds are inclusive: 62 letters at 0 to 61, leaving out the null at the end of the array.
  std::uniform_int_distribution<std::size_t> pick(0, 61);
  std::wstring out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(kLetters[pick(generator)]);
  return out;
}

}  // namespace

// Writes a temporary file beside the target, flushes it if asked, closes it and moves it over the
// target, which keeps its old content until that move. The mode in the options is not used here.
std::expected<void, ReplaceFailure> replace_file_reporting(const std::string& path, std::string_view bytes,
                                                           const ReplaceOptions& options) {
  const std::wstring target = system_path(path);
  const std::string folder = [&] {
    auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  }();
  // The temporary file is named as the caller wrote the folder, not in the system's form.
  const std::wstring wide_prefix = folder_of(target) + L"\\" + wide_from_utf8(options.temp_prefix);
  const std::wstring wide_suffix = wide_from_utf8(options.temp_suffix);
  std::wstring letters;
  std::wstring temp;
  const bool named = !options.temp_name.empty();
  // Reads letters at the time of the call, so a failure names the file of the latest attempt.
  auto temp_name = [&] {
    if (named) return folder + "/" + std::string(options.temp_name);
    return folder + "/" + std::string(options.temp_prefix) + utf8_from_wide(letters) + std::string(options.temp_suffix);
  };
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (named) {
    temp = folder_of(target) + L"\\" + wide_from_utf8(options.temp_name);
    // CREATE_ALWAYS empties a leftover of the same name. The share mode of 0 keeps others from
    // opening the file while it is written.
    handle = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return std::unexpected(ReplaceFailure{ReplaceStep::create_temp, IoError::last_os_error(), temp_name()});
    }
  }
  // A named file already has its handle, so the loop is skipped for it. CREATE_NEW fails if the
  // name is taken, so a file that belongs to someone else is not overwritten; that clash alone
  // leads to another name.
  for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    letters = random_letters(6);
    temp = wide_prefix + letters + wide_suffix;
    handle = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      // Values in braces are evaluated from left to right, so the system error is read before
      // temp_name() runs and could disturb it.
      return std::unexpected(ReplaceFailure{ReplaceStep::create_temp, IoError::last_os_error(), temp_name()});
    }
  }
  // Reached when all 100 names were taken.
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(ReplaceFailure{ReplaceStep::create_temp, IoError::os(ERROR_FILE_EXISTS), temp_name()});
  }
  File file(handle);
  // The handle is closed first, since a file opened without sharing cannot be deleted while it is
  // open.
  auto fail = [&](ReplaceStep step, DWORD error, std::string concerned = {}) -> std::expected<void, ReplaceFailure> {
    file.close();
    // The named file stays after a failed move: it holds the whole new content.
    if (!named || step != ReplaceStep::rename) DeleteFileW(temp.c_str());
    return std::unexpected(ReplaceFailure{step, IoError::os(static_cast<int>(error)), std::move(concerned)});
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile counts in 32 bits, so larger content goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(file.get(), bytes.data() + done, chunk, &put, nullptr)) {
      return fail(ReplaceStep::write_temp, GetLastError(), temp_name());
    }
    done += put;
  }
  // Flushed before the move, so that the target's name does not come to stand for content that is
  // not yet on the disk.
  if (options.durable && !FlushFileBuffers(file.get())) return fail(ReplaceStep::sync_temp, GetLastError());
  // The move would fail with a sharing violation while this handle is open, so the close cannot be
  // left to the destructor.
  if (!file.close()) return fail(ReplaceStep::close_temp, GetLastError());
  // Write-through: the call returns once the new name is on the disk as well, so there is
  // no folder left to sync.
  const DWORD move_flags = MOVEFILE_REPLACE_EXISTING | (options.durable ? MOVEFILE_WRITE_THROUGH : 0);
  if (!MoveFileExW(temp.c_str(), target.c_str(), move_flags)) {
    return fail(ReplaceStep::rename, GetLastError());
  }
  return {};
}

// Drops the step and the path for callers that need the cause alone.
std::expected<void, IoError> replace_file(const std::string& path, std::string_view bytes, const ReplaceOptions& options) {
  auto replaced = replace_file_reporting(path, bytes, options);
  if (!replaced) return std::unexpected(std::move(replaced.error().error));
  return {};
}

namespace {

// Serves the five readers below: seeks at most once for a tail or an offset, then reads until the
// end, the head count or an error. File closes the handle on each return.
std::expected<std::string, IoError> read_regular_file(const std::string& path, std::optional<std::size_t> limit,
                                                      std::optional<std::size_t> tail = std::nullopt,
                                                      std::optional<std::size_t> head = std::nullopt,
                                                      std::uint64_t offset = 0) {
  // Sharing for reading, writing and deletion lets others write, replace or remove the file while
  // it is being read.
  File file(CreateFileW(system_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) return last_error();
  if (tail) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return last_error();
    // A file of 10 bytes with a tail of 4 is read from 6; a file no longer than the tail is read
    // from its start.
    if (static_cast<std::size_t>(size.QuadPart) > *tail) {
      LARGE_INTEGER start{};
      start.QuadPart = size.QuadPart - static_cast<LONGLONG>(*tail);
      if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) return last_error();
    }
  }
  // An offset past the end is accepted by the seek, and the first ReadFile then returns no bytes,
  // so the result is empty.
  if (offset > 0) {
    LARGE_INTEGER start{};
    start.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) return last_error();
  }
  std::string out;
  char buffer[65536];
  // out holds what has been read so far and so serves as the count; a head of 0 returns at once
  // with an empty string.
  while (!head || out.size() < *head) {
    DWORD got = 0;
    // Never more than one byte past the limit, so an oversized file costs no more than that.
    std::size_t want_size = sizeof buffer;
    // With a limit of 10 the first read asks for 11 bytes, enough to tell a file that fits from
    // one that does not. The size never passes the limit here, so the subtraction cannot wrap.
    if (limit && *limit - out.size() < want_size) want_size = *limit - out.size() + 1;
    if (head && *head - out.size() < want_size) want_size = *head - out.size();
    auto want = static_cast<DWORD>(want_size);
    if (!ReadFile(file.get(), buffer, want, &got, nullptr)) return last_error();
    if (got == 0) break;
    out.append(buffer, got);
    if (limit && out.size() > *limit) return std::unexpected(IoError::with_message(IoErrorKind::Other, "文件过大"));
  }
  return out;
}

}  // namespace

// A file of exactly limit bytes is returned; a longer one is an error and not cut short.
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
  // File positions are signed 64-bit numbers, so a larger offset would turn negative in the cast;
  // it is refused before the open.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return std::unexpected(IoError::os(ERROR_INVALID_PARAMETER));
  }
  return read_regular_file(path, std::nullopt, std::nullopt, count, offset);
}

// Makes the missing folders from the root downwards, then checks that the path is a folder. The
// mode is ignored.
std::expected<void, IoError> make_folders(const std::string& path, unsigned) {
  const std::wstring full = system_path(path);
  // Past the \\?\ prefix and the root ("C:\" or "UNC\server\share\"), each separator
  // ends one folder to make.
  std::size_t start = 0;
  if (full.starts_with(L"\\\\?\\UNC\\")) {
    // The server's name starts at index 8. The inner search finds the separator after it and the
    // outer one that after the share, as neither of the two is a folder that can be made.
    start = full.find(L'\\', full.find(L'\\', 8) + 1);
  } else if (full.starts_with(L"\\\\?\\")) {
    // In "\\?\C:\a\b" this finds index 6, so the loop makes "\\?\C:\a" and then the whole path.
    start = full.find(L'\\', 4);
  }
  // Nothing follows the root, so the loop makes no folder and the attributes alone decide.
  if (start == std::wstring::npos) start = full.size();
  for (std::size_t pos = start + 1; pos <= full.size(); ++pos) {
    if (pos != full.size() && full[pos] != L'\\') continue;
    std::wstring part = full.substr(0, pos);
    // Comes up with a trailing or doubled separator; the folder before it was handled a step
    // earlier.
    if (part.ends_with(L'\\')) continue;
    // A plain file of that name gives the same error code as a folder, so the attribute check
    // below tells them apart.
    if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return last_error();
  }
  DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(IoError::os(ERROR_DIRECTORY));
  return {};
}

// Gives a size when input comes from a disk file, and nothing for a pipe, a console or a process
// without standard input.
std::optional<std::size_t> standard_input_file_size() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  LARGE_INTEGER size{};
  if (input == nullptr || input == INVALID_HANDLE_VALUE || GetFileType(input) != FILE_TYPE_DISK ||
      !GetFileSizeEx(input, &size)) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(size.QuadPart);
}

std::expected<std::string, IoError> read_standard_input() {
  constexpr std::size_t kBlock = 256 * 1024;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  std::string out;
  // A process without standard input gets an empty result and not an error.
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return out;
  // The spare byte lets the read that finds the end fit into the same buffer.
  if (auto size = standard_input_file_size(); size && *size > 0) out.reserve(*size + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out.capacity()) out.reserve(std::max(out.capacity() * 2, used + kBlock));
    // ReadFile needs existing elements to write into, so the string covers its whole capacity;
    // used marks how much is real until the final resize.
    out.resize(out.capacity());
    DWORD got = 0;
    // The count is 32 bits wide, so one read asks for at most 1 GiB and the loop fetches the rest.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - used, 1u << 30));
    if (!ReadFile(input, out.data() + used, want, &got, nullptr)) {
      DWORD error = GetLastError();
      // The writer closed its end of the pipe: the end of the input.
      if (error == ERROR_BROKEN_PIPE) break;
      out.resize(used);
      return std::unexpected(IoError::os(static_cast<int>(error)));
    }
    if (got == 0) break;
    used += got;
  }
  out.resize(used);
  return out;
}

}  // namespace tarvel::sys
