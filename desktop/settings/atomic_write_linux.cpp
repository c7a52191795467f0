#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/settings/atomic_write.h"

namespace tarvel::settings {

namespace {

constexpr int kNameTries = 65536;

ErrorCode code_of(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS: return ErrorCode::permission_denied;
    case ENOENT: return ErrorCode::not_found;
    case ETIMEDOUT: return ErrorCode::timeout;
    default: return ErrorCode::io_error;
  }
}

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

AppError os_error(int err) { return AppError{code_of(err), os_text(err)}; }

// The path as the error texts quote it: in double quotes, backslashes and quotes escaped.
std::string quoted(const std::filesystem::path& p) {
  std::string out = "\"";
  for (char c : p.native()) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

AppError at_path(int err, const std::filesystem::path& p) {
  return AppError{code_of(err), os_text(err) + " at path " + quoted(p)};
}

// The rename itself is durable only once the folder is synced.
std::expected<void, AppError> sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(at_path(errno, folder));
  int synced = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(at_path(err, folder));
  return {};
}

std::expected<void, AppError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                           const TempFileName& temp_name_pattern, bool folder_sync_required);

}  // namespace

std::expected<void, AppError> create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const std::filesystem::path& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(os_error(errno));
  }
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  return {};
}

std::expected<void, AppError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                    const TempFileName& temp_name_pattern) {
  return replace_file(target, bytes, temp_name_pattern, false);
}

std::expected<void, AppError> write_file_durably(const std::filesystem::path& target, std::string_view bytes,
                                                 const TempFileName& temp_name_pattern) {
  return replace_file(target, bytes, temp_name_pattern, true);
}

namespace {

std::expected<void, AppError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                           const TempFileName& temp_name_pattern, bool folder_sync_required) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (auto made = create_private_folders(folder); !made) return std::unexpected(made.error());
  if (folder.is_relative()) {
    folder = std::filesystem::absolute(folder, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
  }

  std::filesystem::path temp;
  int fd = -1;
  for (int i = 0; i < kNameTries && fd < 0; ++i) {
    temp = folder / random_temp_name(temp_name_pattern);
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(at_path(errno, temp));
  }
  if (fd < 0) {
    return std::unexpected(AppError{ErrorCode::io_error, "too many temporary files exist at path " + quoted(folder)});
  }

  auto fail = [&](AppError e) -> std::expected<void, AppError> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };

  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(at_path(errno, temp));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(os_error(errno));
  int closing = ::close(fd);
  fd = -1;
  if (closing != 0 && errno != EINTR) return fail(os_error(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error(errno));
  auto synced = sync_folder(folder);
  // Without the sync the new content is in place and only its survival across a power
  // loss is weaker; callers that act on the file's presence ask for it to be required.
  if (!synced && folder_sync_required) return synced;
  return {};
}

}  // namespace

}  // namespace tarvel::settings
