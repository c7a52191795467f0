/*
 * Replaces a file on Linux in two stages: create_private_folders makes the folder, then
 * sys::replace_file_reporting does the temporary file, the move and the syncs. A failure comes
 * back with the step it happened in and, where there is one, a system error number. The step
 * decides whether the message quotes a path, and the number decides the code, except for a clash
 * of temporary names.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "desktop/settings/atomic_write.h"

#include "common/crypto/random.h"
#include "common/sys/files.h"

namespace tarvel::settings {

namespace {

// A read-only file system counts as permission denied. Numbers not listed, such as ENOSPC, become
// io_error.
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

}  // namespace

std::expected<void, AppError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                           const TempFileName& temp_name_pattern, bool folder_sync_required) {
  std::filesystem::path folder = target.parent_path();
  // A bare file name has an empty parent, and create_private_folders would fail on an empty path
  // when it calls stat.
  if (folder.empty()) folder = ".";
  if (auto made = create_private_folders(folder); !made) return std::unexpected(made.error());
  std::filesystem::path absolute = target;
  if (target.is_relative()) {
    // Error texts name the temporary file by its full path.
    std::error_code ec;
    absolute = std::filesystem::absolute(target, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    // Taken again from the full path, so that the message about too many temporary files quotes it
    // in full as well.
    folder = absolute.parent_path();
  }
  auto replaced = sys::replace_file_reporting(absolute.string(), bytes,
                                              sys::ReplaceOptions{.mode = 0600,
                                                                  .temp_prefix = temp_name_pattern.prefix,
                                                                  .temp_suffix = temp_name_pattern.suffix,
                                                                  .temp_name = temp_name_pattern.fixed,
                                                                  .folder_sync_required = folder_sync_required});
  if (replaced) return {};
  const sys::ReplaceFailure& failure = replaced.error();
  // A failure without a system number is reported as EIO, which gives io_error.
  const int err = failure.error.os_code().value_or(EIO);
  switch (failure.step) {
    case sys::ReplaceStep::create_temp:
      // Here the names tried were all taken, so the message quotes the folder instead of one file.
      if (err == EEXIST) {
        return std::unexpected(
            AppError{ErrorCode::io_error, "too many temporary files exist at path " + quoted(folder)});
      }
      // The system leaves the last name it tried in the template, so the path names the file.
      return std::unexpected(at_path(err, failure.path));
    case sys::ReplaceStep::write_temp:
    // The folder is synced after the move, so at this step the target already holds the new bytes
    // although an error is returned.
    case sys::ReplaceStep::sync_folder: return std::unexpected(at_path(err, failure.path));
    case sys::ReplaceStep::sync_temp:
    case sys::ReplaceStep::close_temp:
    case sys::ReplaceStep::rename: break;
  }
  return std::unexpected(os_error(err));
}

std::string random_temp_name(const TempFileName& pattern) {
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  crypto::Bytes b = crypto::random_bytes(6);
  std::string name(pattern.prefix);
  // The remainder picks one of 62 characters: 0 gives 'A', 26 gives 'a', 61 gives '9' and 62 gives
  // 'A' again.
  for (std::uint8_t x : b) name.push_back(chars[x % 62]);
  name += pattern.suffix;
  return name;
}

std::expected<void, AppError> create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path built;
  // For "/a/b" the parts are "/", "a" and "b", so mkdir is tried on "/", "/a" and "/a/b" in turn.
  for (const std::filesystem::path& part : folder) {
    built /= part;
    // An existing folder keeps its mode; 0700 applies only to those made here. EEXIST is also what
    // mkdir gives for a plain file, which is why the type is checked after the loop.
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(os_error(errno));
  }
  struct stat st{};
  // stat follows symbolic links, so a link to a folder is accepted.
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  return {};
}

}  // namespace tarvel::settings
