#include <windows.h>
#include <bcrypt.h>

#include <string>

#include <fmt/format.h>

#include "common/sys/files.h"
#include "common/sys/wide_text.h"
#include "desktop/settings/atomic_write.h"

namespace tarvel::settings {

namespace {

std::string utf8_of(const std::filesystem::path& p) { return sys::utf8_from_wide(p.native()); }

// The path as the error texts quote it: in double quotes, backslashes and quotes escaped.
std::string quoted_path(std::string_view p) {
  std::string out = "\"";
  for (char c : p) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

AppError at_path(const sys::IoError& error, std::string_view p) {
  AppError e = AppError::io(error);
  e.message += fmt::format(" at path {}", quoted_path(p));
  return e;
}

}  // namespace

std::expected<void, AppError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                           const TempFileName& temp_name_pattern, bool folder_sync_required) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (auto made = create_private_folders(folder); !made) return std::unexpected(made.error());
  std::filesystem::path absolute = target;
  if (target.is_relative()) {
    // Error texts name the temporary file by its full path.
    std::error_code ec;
    absolute = std::filesystem::absolute(target, ec);
    if (ec) return std::unexpected(AppError::io(sys::IoError::os(ec.value())));
    folder = absolute.parent_path();
  }
  auto replaced = sys::replace_file_reporting(utf8_of(absolute), bytes,
                                              sys::ReplaceOptions{.mode = 0600,
                                                                  .temp_prefix = temp_name_pattern.prefix,
                                                                  .temp_suffix = temp_name_pattern.suffix,
                                                                  .temp_name = temp_name_pattern.fixed,
                                                                  .folder_sync_required = folder_sync_required});
  if (replaced) return {};
  const sys::ReplaceFailure& failure = replaced.error();
  switch (failure.step) {
    case sys::ReplaceStep::create_temp:
      if (failure.error.os_code() == static_cast<int>(ERROR_FILE_EXISTS)) {
        return std::unexpected(
            AppError{ErrorCode::io_error, fmt::format("too many temporary files exist at path {}", quoted_path(utf8_of(folder)))});
      }
      return std::unexpected(at_path(failure.error, failure.path));
    case sys::ReplaceStep::write_temp:
    case sys::ReplaceStep::sync_folder: return std::unexpected(at_path(failure.error, failure.path));
    case sys::ReplaceStep::sync_temp:
    case sys::ReplaceStep::close_temp:
    case sys::ReplaceStep::rename: break;
  }
  return std::unexpected(AppError::io(failure.error));
}

std::string random_temp_name(const TempFileName& pattern) {
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char b[6] = {};
  (void)BCryptGenRandom(nullptr, b, sizeof b, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  std::string name(pattern.prefix);
  for (unsigned char x : b) name.push_back(chars[x % 62]);
  name += pattern.suffix;
  return name;
}

std::expected<void, AppError> create_private_folders(const std::filesystem::path& folder) {
  auto made = sys::make_folders(utf8_of(folder), 0700);
  if (!made) return std::unexpected(AppError::io(made.error()));
  return {};
}

}  // namespace tarvel::settings
