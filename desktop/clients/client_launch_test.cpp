/*
 * Tests mode selection, menu discovery, the console program test, and the search for command line
 * clients and the default browser. Each disk test builds its own temporary folder and points the
 * XDG, PATH or HOME variables it needs there, so the programs installed on the real machine do not
 * take part. Several tests add files step by step and ask again after each, which shows the order
 * of preference between two candidates that both exist.
 */
#include "desktop/clients/client_launch.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"
#include "desktop/clients/client_locate.h"
#include "desktop/clients/client_test_support.h"
#include "desktop/browser/desktop_entry.h"
#include "desktop/settings/data_dir.h"
#include "tests/helpers/unreadable_files.h"

namespace tarvel::clients {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_file;

// Mode 0755: everyone may run it but only the owner may write. The location test adds group write
// to this to get a file that must be passed over.
constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

// For literals in the tests, which have to be valid JSON: a failed parse is dereferenced without a
// check.
json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

TEST(ClientLaunchMode, ReadsTheExactSettingThenTheWebFlag) {
  struct Case {
    std::string_view settings;
    std::string_view payload;
    ClientLaunchMode mode;
  };
  // The rows pair a setting with a conflicting or unusable flag. "web" holds against open_web
  // false, the number 1 as an entry leaves the choice to the flag, and open_web given as 1 is no
  // boolean and so counts for nothing. A null payload is allowed.
  const Case cases[] = {
      {R"({"client_launch_modes": {"claude": "cli"}})", "{}", ClientLaunchMode::cli},
      {R"({"client_launch_modes": {"claude": "web"}})", R"({"open_web": false})", ClientLaunchMode::web},
      {R"({"client_launch_modes": {"claude": "CLI"}})", R"({"open_web": true})", ClientLaunchMode::desktop},
      {R"({"client_launch_modes": {"claude": 1}})", R"({"open_web": true})", ClientLaunchMode::web},
      {R"({"client_launch_modes": ["cli"]})", R"({"open_web": false})", ClientLaunchMode::desktop},
      {R"({"client_launch_modes": {"chatgpt": "cli"}})", R"({"open_web": 1})", ClientLaunchMode::desktop},
      {"{}", "null", ClientLaunchMode::desktop},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_launch_mode(parse(c.settings), "claude", parse(c.payload)), c.mode) << c.settings << c.payload;
  }
}

// A machine whose menu and install folders are all below one temporary folder.
struct Machine {
  // Has to stay the first member: the ones below are initialised in declaration order and build
  // their paths from it.
  TempFolder root;
  ScopedEnv data_home{"XDG_DATA_HOME", (root.path() / "share").string()};
  ScopedEnv data_dirs{"XDG_DATA_DIRS", (root.path() / "system").string()};
  fs::path user_apps = root.path() / "share" / "applications";
  fs::path system_apps = root.path() / "system" / "applications";

  // Writes the group header itself, so a body holds just the key lines.
  void entry(const fs::path& folder, const std::string& id, const std::string& body) {
    write_file(folder / id, "[Desktop Entry]\n" + body);
  }
};

TEST(DesktopDiscovery, MenuEntriesGiveShellTargetsByPreferredName) {
  Machine m;
  m.entry(m.user_apps, "claude-user.desktop", "Type=Application\nName=claude\n");
  m.entry(m.system_apps, "claude-system.desktop", "Type=Application\nName=Claude\n");
  // The user's copy of an entry hides the system's one of the same id.
  m.entry(m.system_apps, "claude-user.desktop", "Type=Application\nName=Other\n");
  // Both this entry and the next match Antigravity. The expected target is google.desktop, because
  // "Google Antigravity" comes earlier among the client's names; the order of the files plays no
  // part.
  m.entry(m.system_apps, "ide.desktop", "Type=Application\nName=Antigravity IDE\n");
  m.entry(m.system_apps, "google.desktop", "Type=Application\nName=Google Antigravity\n");
  // The next three entries all carry the name ChatGPT and each is left out for its own reason:
  // hidden, not an application, and a Chrome web application. The expected map therefore has no
  // "chatgpt" member.
  m.entry(m.system_apps, "chatgpt-hidden.desktop", "Type=Application\nName=ChatGPT\nNoDisplay=true\n");
  m.entry(m.system_apps, "chatgpt-link.desktop", "Type=Link\nName=ChatGPT\n");
  m.entry(m.system_apps, "chrome-abc-Default.desktop", "Type=Application\nName=ChatGPT\n");
  auto found = discover_desktop_clients();
  ASSERT_TRUE(found) << found.error();
  // Names differing only in case: the entry listed later (the system folder comes after the
  // user's) wins.
  EXPECT_EQ(*found, parse(R"({"antigravity": "shell:AppsFolder\\google.desktop",
                              "claude": "shell:AppsFolder\\claude-system.desktop"})"));
  // The lookup by id follows the same folder order, so the user's copy is the one found.
  EXPECT_EQ(application_entry_path("claude-user.desktop"), m.user_apps / "claude-user.desktop");
  EXPECT_EQ(application_entry_path("../x.desktop"), std::nullopt);
}

TEST(DesktopDiscovery, KnownFoldersStandInForMissingEntries) {
  Machine m;
  // A Chrome web application does not count as the desktop program, so the search still falls back
  // to the install folders.
  m.entry(m.user_apps, "chrome-claude.desktop", "Type=Application\nName=Claude\n");
  fs::path local = m.root.path() / "share";
  write_file(local / "AnthropicClaude" / "app-1.0" / "Claude.exe", "x");
  write_file(local / "Programs" / "Claude" / "Claude.exe", "x");
  fs::create_directories(local / "AnthropicClaude" / "app-2.0");  // no Claude.exe: not kept
  write_file(local / "Programs" / "Antigravity IDE.exe", "x");
  fs::create_directories(local / "Programs" / "Antigravity");  // a folder does not count
  // The fixed folder "Programs/Claude" comes before the versioned "app-" folders, although
  // "AnthropicClaude" itself is the first candidate; that folder holds no Claude.exe directly.
  EXPECT_EQ(find_claude_desktop(),
            (std::vector<fs::path>{local / "Programs" / "Claude", local / "AnthropicClaude" / "app-1.0"}));
  auto found = discover_desktop_clients();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found->get("claude"), json::Value((local / "Programs" / "Claude" / "Claude.exe").string()));
  EXPECT_EQ(*found->get("antigravity"), json::Value((local / "Programs" / "Antigravity IDE.exe").string()));
  EXPECT_EQ(found->get("chatgpt"), nullptr);
}

// An entry that cannot be read is left out at once and the others are still listed; a
// program file of the same kinds is no console program.
TEST(DesktopDiscovery, AnEntryThatCannotBeReadIsLeftOut) {
  for (tarvel::testing::Unreadable kind : tarvel::testing::kUnreadableKinds) {
    SCOPED_TRACE(tarvel::testing::unreadable_name(kind));
    Machine m;
    m.entry(m.user_apps, "claude.desktop", "Type=Application\nName=Claude\n");
    const std::string entry = (m.user_apps / "chatgpt.desktop").string();
    // The text is a complete, visible entry that would be listed if it could be read, so a list of
    // one shows that the read was refused.
    tarvel::testing::make_unreadable(entry, kind, browser::kDesktopEntryLimit,
                                     "[Desktop Entry]\nType=Application\nName=ChatGPT\n");
    auto apps = tarvel::testing::answered_at_once([] { return list_start_apps(); }, entry);
    ASSERT_TRUE(apps) << apps.error();
    ASSERT_EQ(apps->size(), 1u);
    EXPECT_EQ(apps->front().app_id, "claude.desktop");
    EXPECT_FALSE(tarvel::testing::answered_at_once([&] { return is_console_executable(entry); }, entry));
  }
}

// Neither folder is created. One empty applications folder would be enough to get an empty list in
// place of this error.
TEST(DesktopDiscovery, NoListableFolderIsAnError) {
  TempFolder root;
  ScopedEnv data_home("XDG_DATA_HOME", (root.path() / "a").string());
  ScopedEnv data_dirs("XDG_DATA_DIRS", (root.path() / "b").string());
  auto found = discover_desktop_clients();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "读取桌面应用列表失败，请重新检测。");
}

TEST(ConsoleExecutable, PeConsoleImagesAndUserExecutableElfFiles) {
  TempFolder root;
  struct Case {
    std::string name;
    std::string bytes;
    fs::perms perms;
    bool console;
  };
  // The PE files are readable but not executable, since their verdict comes from the header alone,
  // while the ELF pair differs in nothing but the execute bit. "short" ends before the header
  // offset at byte 60. The explicit length 4 keeps the zero bytes in the signature and must match
  // the literal.
  const Case cases[] = {
      {"short", std::string(50, 'M'), kExecutable, false},
      {"console.exe", testing::pe_image(3), fs::perms::owner_read, true},
      {"windowed.exe", testing::pe_image(2), fs::perms::owner_read, false},
      {"bad-signature.exe", testing::pe_image(3, std::string("PE\1\0", 4)), fs::perms::owner_read, false},
      {"elf", std::string("\x7f" "ELF", 4) + std::string(60, '\0'), kExecutable, true},
      {"elf-not-executable", std::string("\x7f" "ELF", 4) + std::string(60, '\0'), fs::perms::owner_read, false},
  };
  for (const Case& c : cases) {
    write_file(root.path() / c.name, c.bytes, c.perms);
    EXPECT_EQ(is_console_executable(root.path() / c.name), c.console) << c.name;
  }
  EXPECT_FALSE(is_console_executable(root.path() / "missing"));
}

TEST(CliLocation, SearchesPathFirstAndSkipsFilesOthersCanWrite) {
  TempFolder root;
  fs::path shared = root.path() / "shared";
  fs::path mine = root.path() / "mine";
  // The relative entry is expected to be missing from the search folders.
  ScopedEnv path("PATH", "relative:" + shared.string() + ":" + mine.string());
  ScopedEnv home("HOME", (root.path() / "home").string());
  ScopedEnv config("XDG_CONFIG_HOME", (root.path() / "config").string());
  // The managed client is looked for below the data folder, so this has to point into the
  // temporary folder as well.
  settings::ScopedDataDirOverride data(root.path() / "data");
  EXPECT_EQ(cli_search_folders(), (std::vector<fs::path>{shared, mine, root.path() / "home" / ".local" / "bin",
                                                         root.path() / "config" / "npm",
                                                         root.path() / "home" / ".npm-global" / "bin"}));
  // A planted program in a folder listed first that the group may rewrite is never taken.
  write_file(shared / "claude", "#!/bin/sh\n", kExecutable | fs::perms::group_write);
  // The first usable match: "shared" comes earlier in PATH, but its file is writable by the group.
  write_file(mine / "claude.cmd", "@echo off\n");
  EXPECT_EQ(locate_cli_client("claude"), (mine / "claude.cmd").string());
  // Now both names exist in the same folder, and the plain one is preferred to "claude.cmd".
  write_file(mine / "claude", "#!/bin/sh\n", kExecutable);
  EXPECT_EQ(locate_cli_client("claude"), (mine / "claude").string());
  // The managed client wins once it is a console program.
  write_file(root.path() / "data" / "clients" / "claude.exe", testing::pe_image(3));
  EXPECT_EQ(locate_cli_client("claude"), (root.path() / "data" / "clients" / "claude.exe").string());
  // None of the files made above carries a ChatGPT name, so there is nothing to find.
  EXPECT_EQ(locate_cli_client("chatgpt"), std::nullopt);
}

TEST(WebBrowser, TheDefaultHttpsHandlerNamesItsEntrysProgram) {
  Machine m;
  ScopedEnv config("XDG_CONFIG_HOME", (m.root.path() / "config").string());
  ScopedEnv config_dirs("XDG_CONFIG_DIRS", (m.root.path() / "etc").string());
  fs::path browser = m.root.path() / "bin" / "browser";
  write_file(browser, "#!/bin/sh\n", kExecutable);
  // The %u placeholder belongs to the Exec line but not to the program, so the expected answer is
  // the bare path.
  m.entry(m.user_apps, "web.desktop", "Type=Application\nName=Web\nExec=" + browser.string() + " %u\n");
  // The entry alone is not enough: no mimeapps.list names it as the handler yet.
  EXPECT_EQ(default_https_handler(), std::nullopt);
  write_file(m.root.path() / "etc" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=web.desktop;\n");
  EXPECT_EQ(default_https_handler(), browser.string());
  // The user's list takes precedence over the system's. It names an entry that does not exist, and
  // the answer is then none, without going back to the system's working choice.
  write_file(m.root.path() / "config" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=gone.desktop\n");
  EXPECT_EQ(default_https_handler(), std::nullopt);
}

}  // namespace
}  // namespace tarvel::clients
