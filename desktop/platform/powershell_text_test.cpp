// The exact texts of the PowerShell starts, the same on every platform.
#include <gtest/gtest.h>

#include "desktop/platform/powershell.h"

namespace tarvel::platform {
namespace {

TEST(PowershellText, TheSystemPowershellPath) {
  struct Case {
    const char* root;
    const char* path;
  };
  const Case cases[] = {
      {"C:\\Windows", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"C:\\Windows\\", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"", "System32\\WindowsPowerShell\\v1.0\\powershell.exe"},  // SystemRoot not set: relative
  };
  for (const Case& c : cases) EXPECT_EQ(system_powershell_path(c.root), c.path) << c.root;
}

TEST(PowershellText, TheElevatedLaunch) {
  EXPECT_EQ(elevated_powershell_launch("C:\\Windows\\system32", "exit 7"),
            (ShellLaunch{"runas", "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe",
                         "-NoLogo -NoProfile -NonInteractive -EncodedCommand ZQB4AGkAdAAgADcA", "C:\\Windows\\system32"}));
  // Each character of the basic plane is one UTF-16 unit: four characters, eight bytes.
  EXPECT_EQ(elevated_powershell_launch("C:\\W", "写入策略").parameters,
            "-NoLogo -NoProfile -NonInteractive -EncodedCommand mVFlUVZ7ZXU=");
  EXPECT_EQ(encode_powershell_command(""), "");
}

TEST(PowershellText, FailedLaunchCodes) {
  struct Case {
    std::uint32_t last_error;
    std::optional<std::uint32_t> code;
  };
  const Case cases[] = {
      {1223, std::nullopt},  // the user declined the prompt
      {0, 0u},
      {2, 0x80070002u},
      {5, 0x80070005u},
      {0x80004005u, 0x80004005u},  // already an HRESULT
  };
  for (const Case& c : cases) EXPECT_EQ(launch_failure_code(c.last_error), c.code) << c.last_error;
  EXPECT_EQ(hresult_from_win32(1223), kElevationCancelled);
}

}  // namespace
}  // namespace tarvel::platform
