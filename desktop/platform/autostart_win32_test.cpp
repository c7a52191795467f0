/*
 * Checks sign-in start end to end in one ordered test: a stored "disabled" choice comes first,
 * enabling must clear it and write the Run value, and disabling must take that value away. The
 * registry is read both through RegistryStore and through the system's reg tool.
 */
#include "desktop/platform/autostart.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "desktop/platform/utf16.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::platform {
namespace {

// The command merges error output into the result, so a missing value gives the tool's message; a
// pipe that cannot be opened gives an empty string.
std::string reg_query(const std::string& key, const std::string& name) {
  std::string command = "reg query \"HKCU\\" + key + "\" /v " + name + " 2>&1";
  std::string out;
  if (FILE* pipe = _popen(command.c_str(), "r")) {
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    _pclose(pipe);
  }
  return out;
}

TEST(AutostartWindows, TheRunValueStartsThisProgramWithItsDataFolder) {
  settings::ScopedDataDirOverride data(L"C:\\Tarvel Data\\隧道");
  RegistryStore registry;
  // A user's earlier "disabled" choice is cleared by enabling.
  ASSERT_TRUE(registry.set_value(Hive::CurrentUser, kStartupApprovedKey, kAutostartValueName,
                                 RawValue{{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3}, true));
  // True while the disabled record stands; the same call must give false after enabling.
  EXPECT_TRUE(autostart_approved(registry).value());

  ASSERT_TRUE(set_autostart(registry, true));
  auto value = registry.read_value(Hive::CurrentUser, kRunKey, kAutostartValueName).value();
  ASSERT_TRUE(value);
  // Type 1 is REG_SZ, a string stored as UTF-16 with its terminating null.
  EXPECT_EQ(value->type, 1u);
  // Bytes become UTF-16 units less the terminator: "ab" is stored as 6 bytes, so 6 / 2 - 1 = 2.
  std::string command = utf8_from_utf16(reinterpret_cast<const char16_t*>(value->bytes.data()), value->bytes.size() / 2 - 1);
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::u16string self16(self, self + n);
  std::string exe = utf8_from_utf16(self16.data(), self16.size());
  std::string quoted_exe = exe.find(' ') == std::string::npos ? exe : "\"" + exe + "\"";
  EXPECT_EQ(command, quoted_exe + " --autostart --home \"C:\\Tarvel Data\\隧道\"");
  // Only the ASCII part is searched for, so the check does not depend on the code page of the
  // tool's output.
  EXPECT_NE(reg_query(std::string(kRunKey), "Tarvel").find("--autostart --home"), std::string::npos);
  EXPECT_FALSE(autostart_approved(registry).value());

  ASSERT_TRUE(set_autostart(registry, false));
  EXPECT_EQ(registry.read_value(Hive::CurrentUser, kRunKey, kAutostartValueName).value(), std::nullopt);
  // Disabling must be repeatable, as the value is already gone here.
  EXPECT_TRUE(set_autostart(registry, false)) << "a missing value is fine";
}

}  // namespace
}  // namespace tarvel::platform
