#include <windows.h>
#include <shellapi.h>

#include <filesystem>

#include "common/sys/command_line.h"
#include "common/sys/process.h"
#include "common/sys/wide_text.h"
#include "desktop/platform/elevation.h"
#include "desktop/platform/install_paths.h"
#include "desktop/platform/utf16.h"

namespace tarvel::platform {

namespace {

AppError os_error(std::uint32_t code) { return AppError::io(sys::IoError::os(static_cast<int>(code))); }

}  // namespace

std::expected<std::optional<std::uint32_t>, AppError> shell_launch_and_wait(const ShellLaunch& launch) {
  std::wstring verb = sys::wide_from_utf8(launch.verb);
  std::wstring program = sys::wide_from_utf8(launch.program);
  std::wstring parameters = sys::wide_from_utf8(launch.parameters);
  std::wstring directory = sys::wide_from_utf8(launch.directory);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.hwnd = nullptr;
  info.lpVerb = verb.c_str();
  info.lpFile = program.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = directory.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) {
    auto code = launch_failure_code(GetLastError());
    if (!code) return std::optional<std::uint32_t>{};
    return std::unexpected(os_error(*code));
  }
  std::expected<std::optional<std::uint32_t>, AppError> result;
  DWORD exit_code = 0;
  if (WaitForSingleObject(info.hProcess, INFINITE) == WAIT_FAILED) {
    result = std::unexpected(os_error(GetLastError()));
  } else if (!GetExitCodeProcess(info.hProcess, &exit_code)) {
    result = std::unexpected(os_error(hresult_from_win32(GetLastError())));
  } else {
    result = std::optional<std::uint32_t>(exit_code);
  }
  if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  return result;
}

std::expected<std::optional<std::uint32_t>, AppError> run_elevated_powershell(std::string_view script) {
  wchar_t system_dir[512];
  UINT n = GetSystemDirectoryW(system_dir, 512);
  if (n == 0 || n >= 512) return std::unexpected(os_error(GetLastError()));
  return shell_launch_and_wait(elevated_powershell_launch(sys::utf8_from_wide({system_dir, n}), script));
}

bool relaunch_elevated(const std::vector<std::string>& arguments) {
  std::filesystem::path running(sys::wide_from_utf8(sys::executable_path().value_or("Tarvel.exe")));
  auto installed = installed_app_path("Tarvel.exe");
  if (!installed) return false;
  auto resolved = final_path(running);
  if (!resolved) return false;
  // Component by component, as the installed path was made canonical.
  if (resolved->compare(*installed) != 0) return false;
  std::wstring parameters = sys::wide_from_utf8(sys::join_command_line_os(arguments));
  std::wstring folder = installed->parent_path().wstring();
  HINSTANCE started = ShellExecuteW(nullptr, L"runas", installed->c_str(), parameters.c_str(), folder.c_str(), SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(started) > 32;
}

bool can_relaunch_elevated() { return true; }

}  // namespace tarvel::platform
