#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/sys/wide_text.h"
#include "desktop/platform/elevation.h"
#include "desktop/platform/install_paths.h"
#include "desktop/platform/powershell.h"

namespace tarvel::platform {
namespace {

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string peer_path() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return sys::utf8_from_wide(path.substr(0, path.find_last_of(L"\\/") + 1) + L"tarvel_seam_peer.exe");
}

TEST(PowershellWin32, TheSystemPowershellUnderSystemRoot) {
  wchar_t root[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(default_powershell_program(),
            sys::utf8_from_wide(std::wstring(root, n)) + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

// The peer stands in for PowerShell and insists on its flags, so a wrong argument list
// or a quoting fault in the command line fails the run.
TEST(PowershellWin32, TextOnlyForCleanUtf8SuccessThroughTheCommandLine) {
  set_powershell_interpreter(peer_path());
  struct Case {
    const char* command;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"print:hello 世界", "hello 世界"},
      {"print:two  spaces \"and quotes\" back\\\\slash\\", "two  spaces \"and quotes\" back\\\\slash\\"},
      {"print:", ""},
      {"exit:1", std::nullopt},
      {"bytes:ff", std::nullopt},
      {"bytes:eda080", std::nullopt},  // an encoded surrogate
      {"bytes:f09f9880", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_powershell(c.command), c.result) << c.command;
  set_powershell_interpreter("C:\\no\\such\\powershell.exe");
  EXPECT_EQ(run_powershell("print:x"), std::nullopt);
  set_powershell_interpreter(std::nullopt);
}

// A start through the shell, waited for, with the started program's exit code. "open"
// needs no prompt; "runas" would show the elevation prompt on Windows, which only wine
// passes without asking.
TEST(ElevationWin32, ShellStartWaitsForTheExitCode) {
  std::string peer = peer_path();
  std::string folder = peer.substr(0, peer.find_last_of('\\'));
  auto opened = shell_launch_and_wait({"open", peer, "exit 7", folder});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, 7u);
  if (!under_wine()) GTEST_SKIP() << "\"runas\" would ask the user; wine runs it without a prompt";
  auto elevated = shell_launch_and_wait({"runas", peer, "exit 4294967295", folder});
  ASSERT_TRUE(elevated) << elevated.error().message;
  EXPECT_EQ(*elevated, 4294967295u);
  // The system's PowerShell through the same start. Wine's powershell.exe is a stub that
  // runs nothing, so only that a code comes back is checked.
  auto script = run_elevated_powershell("exit 7");
  ASSERT_TRUE(script) << script.error().message;
  EXPECT_TRUE(script->has_value());
  // Wine has no elevation prompt, so the refusal (0x800704C7, no code and no error) cannot
  // be shown here; its mapping is checked on its own.
  EXPECT_EQ(launch_failure_code(1223), std::nullopt);
}

TEST(ElevationWin32, ACopyOutsideProgramFilesNeverRelaunches) {
  EXPECT_FALSE(relaunch_elevated({"--elevated"}));
}

TEST(ElevationWin32, InstalledAppPathOnlyForAFileUnderProgramFiles) {
  std::filesystem::path root = install_root();
  ASSERT_FALSE(root.empty());
  std::error_code ec;
  bool made = std::filesystem::create_directories(root / L"Folder.exe", ec);
  if (ec && !made && !std::filesystem::exists(root)) GTEST_SKIP() << "Program Files is not writable here";
  HANDLE file = CreateFileW((root / L"TarvelTest.exe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);

  auto found = installed_app_path("TarvelTest.exe");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), L"TarvelTest.exe");
  EXPECT_EQ(found, final_path(root / L"TarvelTest.exe"));
  EXPECT_EQ(installed_app_path("Folder.exe"), std::nullopt);
  EXPECT_EQ(installed_app_path("Missing.exe"), std::nullopt);
  EXPECT_EQ(installed_app_path("..\\..\\Windows\\notepad.exe"), std::nullopt);

  std::filesystem::remove(root / L"TarvelTest.exe", ec);
  std::filesystem::remove(root / L"Folder.exe", ec);
}

}  // namespace
}  // namespace tarvel::platform
