// The data folder on Windows: the rules kept as text in data_dir.cpp, over the process's
// own environment and working folder.
#include <windows.h>

#include <string>

#include "common/sys/wide_text.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::settings {

namespace {

std::optional<std::string> env(std::string_view name) {
  std::wstring wide = sys::wide_from_utf8(name);
  // A size of 0 alone does not say whether the variable is unset, so the last error decides. It is
  // cleared first, or a code left by an earlier call could be taken for this one's.
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
  // The first size counts the closing null and the second does not: for a value of 5 characters
  // size is 6, got is 5, and the resize cuts the null off.
  std::wstring value(size, L'\0');
  DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  value.resize(got);
  return sys::utf8_from_wide(value);
}

std::string working_folder() {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  std::wstring folder(size, L'\0');
  DWORD got = GetCurrentDirectoryW(size, folder.data());
  folder.resize(got);
  return sys::utf8_from_wide(folder);
}

std::filesystem::path from_utf8(const std::string& text) { return std::filesystem::path(sys::wide_from_utf8(text)); }

}  // namespace

std::filesystem::path expand_user(const std::filesystem::path& path) {
  // Taken as UTF-8, so names outside ASCII survive the trip through text whatever the code page
  // is.
  const std::u8string bytes = path.u8string();
  return from_utf8(windows_expand_user(std::string(bytes.begin(), bytes.end()), env));
}

std::filesystem::path data_dir() {
  if (const auto& o = data_dir_override()) return *o;
  return from_utf8(windows_data_dir(env, working_folder()));
}

}  // namespace tarvel::settings
