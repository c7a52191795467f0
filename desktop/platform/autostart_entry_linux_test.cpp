#include "desktop/platform/autostart_entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/crypto/test_support.h"
#include "common/sys/files.h"
#include "desktop/platform/autostart.h"
#include "desktop/platform/desktop_entry_text.h"
#include "desktop/platform/executable_path.h"
#include "desktop/settings/data_dir.h"
#include "tests/helpers/scoped_env.h"

namespace tarvel::platform {
namespace {

using crypto::testing::TempDir;

TEST(AutostartEntry, SwitchingOnWritesTheXdgEntryAndOffRemovesIt) {
  TempDir dir;
  tarvel::testing::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config home").string());
  settings::ScopedDataDirOverride data{dir.path() / "data"};
  RegistryStore registry{hive_files_in(dir.path() / "registry")};
  const std::filesystem::path entry = dir.path() / "config home" / "autostart" / "tarvel.desktop";

  ASSERT_TRUE(set_autostart(registry, true));
  auto text = sys::read_file_limited(entry.string(), 1 << 16);
  ASSERT_TRUE(text) << text.error().text();
  auto exe = running_executable_path();
  ASSERT_TRUE(exe);
  const std::string home = (dir.path() / "data").string();
  EXPECT_NE(text->find("[Desktop Entry]\nType=Application\nName=Tarvel\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nExec=" + desktop_exec_value({exe->string(), "--autostart", "--home", home}) + "\n"),
            std::string::npos)
      << *text;
  EXPECT_EQ(autostart_entry_enabled(), json::Value(true));

  ASSERT_TRUE(set_autostart(registry, false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(autostart_entry_enabled(), json::Value(false));
  // Switching off twice is fine.
  EXPECT_TRUE(set_autostart(registry, false));
}

TEST(AutostartEntry, AnEntryTheSessionSwitchedOffReadsAsOff) {
  TempDir dir;
  tarvel::testing::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  ASSERT_TRUE(write_autostart_entry({"/opt/tarvel/Tarvel"}));
  EXPECT_EQ(autostart_entry_enabled(), json::Value(true));
  const std::filesystem::path entry = dir.path() / "autostart" / "tarvel.desktop";
  auto text = sys::read_file_limited(entry.string(), 1 << 16);
  ASSERT_TRUE(text);
  struct Case {
    const char* name;
    std::string text;
    json::Value reading;
  } cases[] = {
      {"hidden", *text + "Hidden=true\n", json::Value(false)},
      {"hidden, with spaces", *text + "Hidden = true\n", json::Value(false)},
      {"switched off in GNOME", "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled\t= false\n", json::Value(false)},
      {"hidden in another group only", *text + "[Desktop Action a]\nHidden=true\n", json::Value(true)},
      {"not hidden", *text + "Hidden=false\n", json::Value(true)},
      {"empty", "", json::Value(false)},
      {"only blank lines", "\n \n", json::Value(false)},
  };
  for (const Case& c : cases) {
    crypto::testing::write_file_bytes(entry, c.text);
    EXPECT_EQ(autostart_entry_enabled(), c.reading) << c.name;
  }
  // An entry that cannot be read leaves the state unknown; a missing one is off.
  std::filesystem::remove(entry);
  std::filesystem::create_directory(entry);
  EXPECT_EQ(autostart_entry_enabled(), json::Value()) << "a folder in the entry's place";
  std::filesystem::remove(entry);
  EXPECT_EQ(autostart_entry_enabled(), json::Value(false));
}

TEST(AutostartEntry, ExecLineQuotesAsTheDesktopEntryRulesAsk) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{"/opt/tarvel/Tarvel", "--autostart"}, "/opt/tarvel/Tarvel --autostart"},
      {{"/home/a b/Tarvel", "--home", "/x"}, R"("/home/a b/Tarvel" --home /x)"},
      {{"/t/100%", "a\"b"}, R"(/t/100%% "a\\"b")"},
      {{"/t/$HOME", "c\\d"}, R"("/t/\\$HOME" "c\\\\d")"},
      {{""}, R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_exec_value(c.argv), c.line) << c.argv[0];
}

}  // namespace
}  // namespace tarvel::platform
