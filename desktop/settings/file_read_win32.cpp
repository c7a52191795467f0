#include <windows.h>

#include "desktop/settings/file_read.h"

namespace tarvel::settings {

std::expected<std::string, sys::IoError> read_whole_file(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(sys::IoError::last_os_error());
  std::string out;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0) out.reserve(static_cast<std::size_t>(size.QuadPart));
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      sys::IoError error = sys::IoError::last_os_error();
      CloseHandle(file);
      return std::unexpected(error);
    }
    if (got == 0) break;
    out.append(buffer, got);
  }
  CloseHandle(file);
  return out;
}

}  // namespace tarvel::settings
