#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>

#include "common/sys/wide_text.h"
#include "desktop/platform/install_paths.h"

namespace tarvel::platform {

namespace {

std::optional<std::wstring> program_files() {
  PWSTR folder = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder))) {
    CoTaskMemFree(folder);
    return std::nullopt;
  }
  std::wstring out(folder);
  CoTaskMemFree(folder);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> final_path(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring out(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  CloseHandle(h);
  if (n == 0 || n >= out.size()) return std::nullopt;
  out.resize(n);
  return std::filesystem::path(out);
}

std::filesystem::path install_root() {
  auto folder = program_files();
  return folder ? std::filesystem::path(*folder) / L"Tarvel" : std::filesystem::path();
}

std::optional<std::filesystem::path> installed_app_path(std::string_view name) {
  auto folder = program_files();
  if (!folder) return std::nullopt;
  auto root_path = final_path(*folder);
  if (!root_path) return std::nullopt;
  std::filesystem::path joined = std::filesystem::path(*folder) / L"Tarvel" / sys::wide_from_utf8(name);
  auto file_path = final_path(joined);
  if (!file_path) return std::nullopt;
  // Component by component, so that "Program Files (x86)" never passes for "Program Files".
  auto [root_end, file_at] = std::mismatch(root_path->begin(), root_path->end(), file_path->begin(), file_path->end());
  if (root_end != root_path->end()) return std::nullopt;
  // The name's own entry, links not followed: no folder, no link or junction.
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(joined.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(search);
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(found.dwReserved0)) {
    return std::nullopt;
  }
  return file_path;
}

}  // namespace tarvel::platform
