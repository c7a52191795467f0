/*
 * Tests for the scan that looks for Claude's traces in a home folder, a registry and browser
 * profiles, and for the clean-up that acts on the items it returns. Machine supplies the temporary
 * home, hive and environment variables; its environment() result is passed to the desktop,
 * command-line and browser scans, whose items the tests look up by field name. Cleanup wraps a
 * Machine with fake process, uninstaller and clock callbacks, so a clean-up moves real files
 * inside the temporary home but starts no program through them. Scans report found, missing or
 * unknown, and much of the checking concerns when unknown must not turn into missing.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <map>

#include "common/log/log.h"
#include "desktop/clients/ai_client.h"
#include "desktop/clients/local_claude_traces.h"
#include "desktop/platform/utf16.h"
#include "desktop/settings/data_dir.h"
#include "tests/helpers/child_process.h"

namespace tarvel::clients {
namespace {

namespace fs = std::filesystem;
using platform::Hive;
using platform::RawValue;

// Creates the parent folders first, so a test can name a deep path in one call. The stream is a
// temporary that closes at the end of the statement, so the bytes are on disk before a following
// scan reads them. An existing file is replaced; without an explicit text the file holds one byte.
void write_file(const fs::path& path, std::string_view bytes = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Builds string data as a registry stores it: UTF-16LE bytes followed by a two-byte zero
// terminator. For example "a" becomes 61 00 00 00. The default type 1 is a plain string; type 2 is
// one with variables to expand.
RawValue text_value(std::string_view text, std::uint32_t type = 1) {
  RawValue raw{platform::utf16le_bytes(text), type};
  raw.bytes.push_back(0);
  raw.bytes.push_back(0);
  return raw;
}

// A throw-away home, its hive and its data folder, seen through the scan's sources.
class Machine {
 public:
  // The folders must exist before a scan runs, because a variable that names an absent folder
  // yields no folder at all. The initialisers build on one another: tmp_ gives root_, which gives
  // data_, which the override receives.
  Machine() : root_(tmp_.path()), data_(root_ / "data"), data_override_(data_) {
    for (const char* folder : {"data", ".config", ".local/share", ".cache", "Desktop", "Downloads", "share"}) {
      fs::create_directories(root_ / folder);
    }
    // $HOME is written literally; the scan has to expand it to reach the Desktop and Downloads
    // folders made above.
    write_file(root_ / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    // Both search lists point into the temporary home, which keeps desktop entries installed on
    // the test computer out of the results. XDG_CONFIG_HOME and XDG_DATA_HOME stay unset, so scans
    // use ~/.config and ~/.local/share unless a test sets them.
    env_ = {{"HOME", root_.string()}, {"XDG_DATA_DIRS", (root_ / "share").string()}, {"XDG_CONFIG_DIRS", (root_ / "share").string()}};
    registry_ = std::make_shared<const platform::RegistryStore>(platform::hive_files_in(root_ / "registry"));
  }

  // The variables are copied into the callback, so a change made through env() reaches only
  // sources built afterwards. The registry is shared instead, so a value written with set() is
  // visible to sources that already exist.
  ScanSources sources() const {
    ScanSources sources;
    sources.getenv = [env = env_](std::string_view name) -> std::optional<std::string> {
      auto found = env.find(std::string(name));
      // An unset variable is reported as no value, which differs from one that is set to empty
      // text.
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    sources.registry = registry_;
    return sources;
  }
  // Scans anew on each call, so a test changes files, variables or registry values first and then
  // asks for a new environment.
  ScanEnvironment environment() const { return scan_claude_registry(sources()); }
  const fs::path& root() const { return root_; }
  fs::path local() const { return root_ / ".local/share"; }
  fs::path config() const { return root_ / ".config"; }
  const platform::RegistryStore& registry() const { return *registry_; }
  // Can be const because it writes through the shared store and not to a member. ASSERT_TRUE
  // returns only from this function: after a failed write the test is marked as failed but carries
  // on.
  void set(std::string_view key, std::string_view name, const RawValue& value) const {
    ASSERT_TRUE(registry_->set_value(Hive::CurrentUser, key, name, value, true));
  }
  std::map<std::string, std::string>& env() { return env_; }

 private:
  // Declaration order matters from here on. Members are initialised from top to bottom, so tmp_,
  // root_, data_ and data_override_ must keep this order, and they are destroyed in reverse, which
  // ends the override before the temporary folder's owner goes.
  testing::TempDir tmp_;
  fs::path root_;
  fs::path data_;
  settings::ScopedDataDirOverride data_override_;
  std::map<std::string, std::string> env_;
  std::shared_ptr<const platform::RegistryStore> registry_;
};

// Returns a reference into the caller's list. With a temporary list, as in
// find(scan_claude_desktop(env).items, "registered"), the result must be copied or used up within
// the same statement.
const LocalClaudeItem& find(const std::vector<LocalClaudeItem>& items, std::string_view field) {
  for (const LocalClaudeItem& item : items) {
    if (item.field == field) return item;
  }
  // A wrong field name fails the test but still returns the first item, so the list must hold at
  // least one.
  ADD_FAILURE() << "no item " << field;
  return items.front();
}

// Keeps the item's order, so comparing the result with a list also checks the order; tests that
// have no fixed order sort both sides first.
std::vector<fs::path> paths_of(const LocalClaudeItem& item) {
  std::vector<fs::path> paths;
  for (const ItemPath& path : item.paths) paths.push_back(path.path);
  return paths;
}

// The walk reports unknown when it cannot vouch for an answer: no base folder, a link at the base
// or further on, or an empty, "." or ".." part in the relative path. Missing is a firm answer,
// given for an absent path and for one of the wrong kind. So "link/b" is unknown although
// following the link would reach a real folder, while "a/file/deeper" is missing because a file
// has nothing below it.
TEST(LocalClaudePathStatus, WalksWithoutFollowingLinks) {
  testing::TempDir tmp;
  fs::path root = tmp.path();
  fs::create_directories(root / "a/b");
  write_file(root / "a/file");
  fs::create_directory_symlink(root / "a", root / "link");
  fs::create_symlink(root / "a/file", root / "a/file-link");
  struct Case {
    // No base stands for a folder the environment could not supply; an empty relative path asks
    // about the base itself.
    std::optional<fs::path> base;
    std::string relative;
    bool directory;
    TraceStatus expected;
  } cases[] = {
      {std::nullopt, "a", true, TraceStatus::unknown},
      {root, "", true, TraceStatus::found},
      {root, "", false, TraceStatus::missing},
      {root / "nowhere", "", true, TraceStatus::missing},
      {root / "link", "", true, TraceStatus::unknown},
      {root, "a/b", true, TraceStatus::found},
      {root, "a/b", false, TraceStatus::missing},
      {root, "a/file", false, TraceStatus::found},
      {root, "a/file/deeper", false, TraceStatus::missing},
      {root, "a/none/deeper", true, TraceStatus::missing},
      {root, "link/b", true, TraceStatus::unknown},
      {root, "a/file-link", false, TraceStatus::unknown},
      {root, "a/../a", true, TraceStatus::unknown},
      {root, "a/./b", true, TraceStatus::unknown},
      {root, "a//b", true, TraceStatus::unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_status(c.base, c.relative, c.directory), c.expected)
        << (c.base ? c.base->string() : "(none)") << " + " << c.relative;
  }
}

TEST(LocalClaudeModel, StatusMergeAndTheClearRule) {
  // Found outweighs unknown, and unknown outweighs missing, in either order of arguments. One part
  // that could not be examined therefore keeps the whole from being reported as missing.
  EXPECT_EQ(merge_status(TraceStatus::missing, TraceStatus::unknown), TraceStatus::unknown);
  EXPECT_EQ(merge_status(TraceStatus::found, TraceStatus::unknown), TraceStatus::found);
  EXPECT_EQ(merge_status(TraceStatus::unknown, TraceStatus::missing), TraceStatus::unknown);
  LocalClaudeItem item;
  item.status = TraceStatus::found;
  // A found status is not enough: clear() also wants something to act on. The single registry
  // trace added next satisfies it, until clearable is turned off.
  EXPECT_FALSE(item.clear()) << "nothing to act on";
  item.registry_traces.push_back({"Environment", "CLAUDE_X"});
  EXPECT_TRUE(item.clear());
  item.clearable = false;
  EXPECT_FALSE(item.clear());
  // The item's whole form survives the trip through JSON the api's steps make.
  item.clearable = true;
  item.id = "d:install";
  item.field = "install";
  item.paths.push_back({"/x/y", true});
  item.uninstall_actions.push_back({UninstallAction::Kind::RunUninstaller, "", "/x/Update.exe", {"--uninstall", "-s"}});
  item.uninstall_actions.push_back({UninstallAction::Kind::RemovePackage, "Claude_1", {}, {}});
  item.open = OpenLocation{OpenKind::directory, "/x"};
  item.size = 7;
  item.partial = true;
  item.processes = {"claude.exe"};
  item.opt_in = true;
  auto back = item_from_json(item_to_json(item));
  ASSERT_TRUE(back);
  // Comparing the second JSON form with the first exposes a value that item_from_json lost. That
  // needs values that differ from an empty item's, hence the filled lists, the size of 7 and the
  // flags set to true.
  EXPECT_EQ(item_to_json(*back), item_to_json(item));
}

// Keys are matched with their exact case. find_browser answers an unknown key with null for the
// caller to check, whereas known_browser_name treats it as a programming error and ends the
// process; EXPECT_DEATH runs that call in a child process so the test itself goes on.
TEST(LocalClaudeModel, BrowserTableKeysAreExact) {
  EXPECT_EQ(known_browser_name("edge").name, "Edge");
  EXPECT_EQ(known_browser_name("360se").base, BrowserBase::app_data);
  EXPECT_EQ(find_browser("Chrome"), nullptr);
  EXPECT_DEATH(known_browser_name("opera"), "known browser");
  std::vector<std::string> list{"Claude"};
  EXPECT_TRUE(contains_str(list, "Claude"));
  EXPECT_FALSE(contains_str(list, "claude"));
  EXPECT_FALSE(contains_str({}, "Claude"));
}

TEST(LocalClaudeEnvironment, FoldersMustBeRealAbsoluteFolders) {
  Machine machine;
  fs::create_directory_symlink(machine.root() / ".config", machine.root() / "config-link");
  ScanEnvironment plain = machine.environment();
  EXPECT_EQ(plain.user_profile, machine.root());
  EXPECT_EQ(plain.local_app_data, machine.local());
  EXPECT_EQ(plain.app_data, machine.config());
  EXPECT_EQ(plain.desktop, machine.root() / "Desktop");
  EXPECT_EQ(plain.downloads, machine.root() / "Downloads");
  // No variable supplies this folder in the test; it is /opt on Linux.
  EXPECT_EQ(plain.program_files, fs::path("/opt"));
  // A relative value is treated as unset and the default ~/.config is used. The absolute but
  // unusable values further down get no such fallback.
  machine.env()["XDG_CONFIG_HOME"] = "relative/path";
  EXPECT_EQ(machine.environment().app_data, machine.config()) << "a relative value is no value";
  // Three absolute values that are not accepted as real folders: a link to one, a path with a ".."
  // part, and a folder that does not exist. The result is no folder at all, so later scans cannot
  // take the default folder for the one the user configured.
  for (const std::string& bad : {(machine.root() / "config-link").string(),
                                (machine.root() / ".config/../.config").string(), (machine.root() / "none").string()}) {
    machine.env()["XDG_CONFIG_HOME"] = bad;
    EXPECT_FALSE(machine.environment().app_data.has_value()) << bad;
  }
}

// The accepted names here are "Claude" and "Claude Desktop", read from the [Desktop Entry] group
// alone: other.desktop is called "Claude Code", and the "Claude" in its action group does not
// count. The entry whose file name starts with "chrome-" is left out as a web app despite its
// matching name.
TEST(LocalClaudeEnvironment, DesktopEntriesNamedClaudeWithoutWebApps) {
  Machine machine;
  fs::path apps = machine.local() / "applications";
  write_file(apps / "claude-desktop.desktop", "[Desktop Entry]\nName=Claude\nExec=claude\n");
  write_file(apps / "chrome-fmpnliohjhemenmnlpbfagaolkdacoja-Default.desktop", "[Desktop Entry]\nName=Claude\n");
  write_file(apps / "other.desktop", "[Desktop Entry]\nName=Claude Code\n[Desktop Action x]\nName=Claude\n");
  // This has the same file name as the entry in the user's own folder. The file name is the id, so
  // the two appear once in the result.
  write_file(machine.root() / "share/applications/claude-desktop.desktop", "[Desktop Entry]\nName=Claude Desktop\n");
  write_file(machine.root() / "share/applications/anthropic.desktop", "[Desktop Entry]\nName=Claude Desktop\n");
  auto ids = machine.environment().start_app_ids;
  ASSERT_TRUE(ids);
  // The test promises no order for the ids, so they are sorted before the comparison.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"anthropic.desktop", "claude-desktop.desktop"}));
}

TEST(LocalClaudeEnvironment, RegistryTracesFollowTheSevenSteps) {
  Machine machine;
  // The value lies three levels below Software\Classes\claude, yet the expected trace is that top
  // key with no value name, which stands for the key and everything in it.
  machine.set("Software\\Classes\\claude\\shell\\open\\command", "", text_value("\"/opt/Claude/claude\" %1"));
  machine.set("Software\\Google\\Chrome\\NativeMessagingHosts\\com.anthropic.claude_browser_extension", "", text_value("x"));
  // Only the host with the com.anthropic. prefix is expected as a trace; this one must stay out.
  machine.set("Software\\Google\\Chrome\\NativeMessagingHosts\\com.other.host", "", text_value("x"));
  const std::string run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  // In the Run key the name alone is not enough: ClaudeStart starts notepad.exe and is not
  // expected among the traces, while AnthropicClaude starts claude.exe and is.
  machine.set(run, "ClaudeStart", text_value("notepad.exe"));
  machine.set(run, "AnthropicClaude", text_value("C:\\Claude\\claude.exe"));
  // The same name does count here. The data in this key is a few binary bytes with no command to
  // look at, so the name has to decide.
  machine.set("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run", "ClaudeStart",
              RawValue{{2, 0, 0, 0}, 3});
  const std::string uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  // This entry removes a browser app, as --uninstall-app-id shows. It is kept out of
  // uninstall_keys and shows up as web_app_installed instead.
  machine.set(uninstall + "\\WebClaude", "DisplayName", text_value("Claude"));
  machine.set(uninstall + "\\WebClaude", "UninstallString", text_value("chrome --uninstall-app-id=abc"));
  // The publisher is sufficient without a display name. The reverse case is Fake below, which is
  // called Claude but has another publisher and is not reported.
  machine.set(uninstall + "\\AnthropicClaude", "Publisher", text_value("Anthropic, PBC"));
  machine.set(uninstall + "\\Fake", "DisplayName", text_value("Claude"));
  machine.set(uninstall + "\\Fake", "Publisher", text_value("Someone"));
  // Names are matched regardless of case but reported as they are stored. PATH shows that
  // unrelated variables are ignored.
  machine.set("Environment", "claude_code_x", text_value("1"));
  machine.set("Environment", "ANTHROPIC_API_KEY", text_value("k"));
  machine.set("Environment", "PATH", text_value("/bin"));
  const std::string packages =
      "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\Repository\\Packages";
  machine.set(packages + "\\Claude_1.0.0.0_x64__pzs8sxrjxfjjc", "x", text_value("x"));
  machine.set(packages + "\\Claude_2.0.0.0_x64__pzs8sxrjxfjjc", "x", text_value("x"));
  // One underscore too many gives six parts, so no family can be read from this name and it is
  // skipped.
  machine.set(packages + "\\Claude_1_x64__a_b", "x", text_value("x"));
  machine.set(packages + "\\Other_1_x64__pzs8sxrjxfjjc", "x", text_value("x"));
  ScanEnvironment env = machine.environment();
  // Must be an ASSERT, since the checks below dereference the optional.
  ASSERT_TRUE(env.registry);
  EXPECT_EQ(env.registry->claude_keys,
            (std::vector<RegistryTrace>{
                {"Software\\Classes\\claude", std::nullopt},
                {"Software\\Google\\Chrome\\NativeMessagingHosts\\com.anthropic.claude_browser_extension", std::nullopt},
                {run, "AnthropicClaude"},
                {"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run", "ClaudeStart"}}));
  EXPECT_EQ(env.registry->uninstall_keys, (std::vector<RegistryTrace>{{uninstall + "\\AnthropicClaude", std::nullopt}}));
  EXPECT_EQ(env.registry->environment_values,
            (std::vector<RegistryTrace>{{"Environment", "claude_code_x"}, {"Environment", "ANTHROPIC_API_KEY"}}));
  EXPECT_EQ(env.registry->package_families, (std::vector<std::string>{"Claude_pzs8sxrjxfjjc"}));
  EXPECT_TRUE(env.web_app_installed);

  // A hive that cannot be read leaves the registry traces absent, not empty.
  write_file(machine.registry().hive_file(Hive::CurrentUser), "{not json");
  EXPECT_FALSE(machine.environment().registry.has_value());
}

TEST(LocalClaudeDesktop, InstallationsResidueAndTheirActions) {
  Machine machine;
  fs::path updater = machine.local() / "AnthropicClaude";
  write_file(updater / "app-1.2.3/Claude.exe");
  ScanEnvironment env = machine.environment();
  // The traces are handed over directly and the hive is not involved. The second list holds
  // uninstall entries, and env is reused for the later scans, so only the files on disk change
  // between them.
  env.registry = RegistryTraces{{}, {{"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\AnthropicClaude", std::nullopt}}, {}, {}};
  DesktopScanResult result = scan_claude_desktop(env);
  // The scan returns its 13 rows whether or not something was found for them, which lets find()
  // expect a row for each field.
  ASSERT_EQ(result.items.size(), 13u);
  // This reference points into result.items and is no longer valid once result is assigned again
  // below, so later checks call find() anew.
  const LocalClaudeItem& install = find(result.items, "install");
  EXPECT_EQ(install.status, TraceStatus::found);
  ASSERT_TRUE(install.open);
  EXPECT_EQ(install.open->path, updater);
  EXPECT_TRUE(install.uninstall_actions.empty()) << "no Update.exe, no action";
  // The entry belongs to a working installation at this point, and removing it would leave the
  // application without its uninstaller entry. It becomes a trace only when the installation is
  // gone.
  EXPECT_TRUE(find(result.items, "registry").registry_traces.empty()) << "installed: its uninstall entry stays";

  // The updater program beside the app folder is what makes an uninstall action possible; the next
  // scan offers exactly one, running this file.
  write_file(updater / "Update.exe");
  result = scan_claude_desktop(env);
  ASSERT_EQ(find(result.items, "install").uninstall_actions.size(), 1u);
  EXPECT_EQ(find(result.items, "install").uninstall_actions[0].program, updater / "Update.exe");

  // Without an app folder holding Claude.exe, the remaining Update.exe does not count as an
  // installation. The same folder moves from the install row to the residue row.
  fs::remove_all(updater / "app-1.2.3");
  result = scan_claude_desktop(env);
  EXPECT_EQ(find(result.items, "install").status, TraceStatus::missing);
  EXPECT_EQ(paths_of(find(result.items, "residue")), (std::vector<fs::path>{updater}));
  EXPECT_EQ(find(result.items, "registry").registry_traces.size(), 1u) << "uninstalled: the entry is a trace";

  // Data folders feed the cache, config and logs rows, and Claude Code's bundled copy.
  write_file(machine.config() / "Claude/Cache/data");
  write_file(machine.config() / "Claude/claude-code/claude");
  result = scan_claude_desktop(env);
  EXPECT_EQ(result.data_folders, (std::vector<fs::path>{machine.config() / "Claude"}));
  EXPECT_EQ(paths_of(find(result.items, "cache")), (std::vector<fs::path>{machine.config() / "Claude/Cache"}));
  // The desktop scan has to run first: its data folders and their status are inputs to the
  // command-line scan, which looks for the bundled copy inside them.
  auto cli = scan_claude_code(env, result.data_folders, result.data_status);
  EXPECT_EQ(paths_of(find(cli, "bundled")), (std::vector<fs::path>{machine.config() / "Claude/claude-code"}));
  // An empty folder list with status unknown means the folders could not be determined, so the
  // bundled row must be unknown and not missing.
  EXPECT_EQ(find(scan_claude_code(env, {}, TraceStatus::unknown), "bundled").status, TraceStatus::unknown);
}

// A Start menu id has the form family!application. The first two ids differ only after the "!" and
// so lead to one removal action; "Bad$Family_x" contains a character that rules it out as a
// family, and "claude.desktop" has no "!" and names none.
TEST(LocalClaudeDesktop, StartMenuIdsGivePackageFamilies) {
  Machine machine;
  ScanEnvironment env = machine.environment();
  env.start_app_ids = std::vector<std::string>{"Claude_pzs8sxrjxfjjc!Claude", "Claude_pzs8sxrjxfjjc!Other",
                                               "Bad$Family_x!App", "claude.desktop"};
  // Copied by value, because the list it comes from is a temporary that ends with this statement.
  const LocalClaudeItem registered = find(scan_claude_desktop(env).items, "registered");
  EXPECT_EQ(registered.status, TraceStatus::found);
  ASSERT_EQ(registered.uninstall_actions.size(), 1u);
  EXPECT_EQ(registered.uninstall_actions[0].family, "Claude_pzs8sxrjxfjjc");
  env.start_app_ids = std::vector<std::string>{"claude.desktop"};
  const LocalClaudeItem entry_only = find(scan_claude_desktop(env).items, "registered");
  EXPECT_EQ(entry_only.status, TraceStatus::found);
  EXPECT_FALSE(entry_only.clear()) << "a desktop entry alone gives nothing to remove";
  // No list at all means the ids could not be read. That gives unknown, where an empty list would
  // be an answer.
  env.start_app_ids.reset();
  EXPECT_EQ(find(scan_claude_desktop(env).items, "registered").status, TraceStatus::unknown);
}

TEST(LocalClaudeDesktop, DownloadsAndShortcutsByName) {
  Machine machine;
  fs::path downloads = machine.root() / "Downloads";
  // Counted as installers are names that start with claude in either case and end in .exe, .msix
  // or .msixbundle. The text file and the name without an extension must not be picked up, since
  // this row can be cleared.
  for (const char* name : {"Claude Setup 1.0.exe", "claude.msixbundle", "Claude.msix", "claude-notes.txt", "ClaudeSetup"}) {
    write_file(downloads / name);
  }
  // A folder with a fitting name is no installer; only regular files are expected in the result.
  fs::create_directories(downloads / "claude-setup.exe");
  fs::path programs = machine.config() / "Microsoft/Windows/Start Menu/Programs";
  // The app id option is stored as UTF-16 here and as single bytes in the Desktop shortcut below.
  // Both mark a browser web app, so the check has to recognise both encodings.
  std::vector<std::uint8_t> wide = platform::utf16le_bytes("x --app-id=abc");
  // Building the string from iterators keeps the zero bytes between the letters; a conversion from
  // a C string would stop at the first.
  write_file(programs / "Claude.lnk", std::string(wide.begin(), wide.end()));
  write_file(programs / "Anthropic PBC/Claude.lnk", "plain shortcut");
  write_file(machine.root() / "Desktop/Claude.lnk", "Exec=chrome --app-id=abc");
  DesktopScanResult result = scan_claude_desktop(machine.environment());
  auto installers = paths_of(find(result.items, "installers"));
  // Sorting compares bytes, so a space comes before a dot and upper case before lower case, which
  // is the order of the expected list.
  std::sort(installers.begin(), installers.end());
  EXPECT_EQ(installers, (std::vector<fs::path>{downloads / "Claude Setup 1.0.exe", downloads / "Claude.msix",
                                               downloads / "claude.msixbundle"}));
  EXPECT_EQ(paths_of(find(result.items, "shortcuts")), (std::vector<fs::path>{programs / "Anthropic PBC/Claude.lnk"}));
  // The file is now 1,048,577 bytes, one more than 1 MiB, and is no longer accepted as a shortcut.
  // The other two are web apps, so the row drops to missing.
  write_file(programs / "Anthropic PBC/Claude.lnk", std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(find(scan_claude_desktop(machine.environment()).items, "shortcuts").status, TraceStatus::missing);
}

TEST(LocalClaudeCode, InstallationsAndEditorExtensions) {
  Machine machine;
  write_file(machine.config() / "npm/claude.ps1");
  // For WinGet the folder name must begin with Anthropic.ClaudeCode_ in this exact case. The
  // lower-case folder is skipped even though it holds claude.exe, and the entry ending in _file is
  // skipped because it is a file.
  write_file(machine.local() / "Microsoft/WinGet/Packages/Anthropic.ClaudeCode_Microsoft.Winget.Source/claude.exe");
  write_file(machine.local() / "Microsoft/WinGet/Packages/anthropic.claudecode_lower/claude.exe");
  write_file(machine.local() / "Microsoft/WinGet/Packages/Anthropic.ClaudeCode_file");
  // Extension folders, unlike the WinGet ones, are matched regardless of case. The .cursor entry
  // on the next line has a fitting name but is a file, so it does not count.
  fs::create_directories(machine.root() / ".vscode/extensions/Anthropic.Claude-Code-1.0.0");
  write_file(machine.root() / ".cursor/extensions/anthropic.claude-code-2.0.0");
  fs::create_directories(machine.local() / "JetBrains/IntelliJIdea2025.1/claude-code-jetbrains");
  fs::create_directories(machine.local() / "JetBrains/PyCharm2025.1/Claude-Code");
  // The configuration folder holds no plug-ins on Linux.
  fs::create_directories(machine.config() / "JetBrains/PyCharm2025.1/plugins/claude-code");
  ScanEnvironment env = machine.environment();
  // An empty set of traces says the registry was read and held nothing, so the env row is missing.
  // The reset further down says it was not read, and the same row becomes unknown.
  env.registry = RegistryTraces{};
  auto items = scan_claude_code(env, {}, TraceStatus::missing);
  ASSERT_EQ(items.size(), 13u);
  EXPECT_EQ(find(items, "npm").status, TraceStatus::missing) << "a lone claude.ps1 is not looked at";
  EXPECT_EQ(paths_of(find(items, "winget")),
            (std::vector<fs::path>{machine.local() / "Microsoft/WinGet/Packages/Anthropic.ClaudeCode_Microsoft.Winget.Source"}));
  auto ide = paths_of(find(items, "ide"));
  std::vector<fs::path> expected{machine.root() / ".vscode/extensions/Anthropic.Claude-Code-1.0.0",
                                 machine.local() / "JetBrains/IntelliJIdea2025.1/claude-code-jetbrains",
                                 machine.local() / "JetBrains/PyCharm2025.1/Claude-Code"};
  std::sort(ide.begin(), ide.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ide, expected);
  EXPECT_EQ(find(items, "env").status, TraceStatus::missing);
  // The file is looked up on disk during the scan, so the environment made earlier can be reused
  // after it is created.
  write_file(managed_cli_path("claude"));
  EXPECT_EQ(paths_of(find(scan_claude_code(env, {}, TraceStatus::missing), "managed")),
            (std::vector<fs::path>{managed_cli_path("claude")}));
  env.registry.reset();
  EXPECT_EQ(find(scan_claude_code(env, {}, TraceStatus::missing), "env").status, TraceStatus::unknown);
}

TEST(LocalClaudeCode, TheLinuxPlacesOfEachInstallationAndCache) {
  // build lays out one installation in a new home; found names the rows to check with their exact
  // paths in order. An empty list states that the row must be missing, which is how a case shows
  // that a neighbouring row did not claim the same files.
  struct Case {
    std::string_view name;
    std::function<void(const Machine&)> build;
    std::map<std::string, std::vector<std::string>> found;  // item: paths under the home
  } cases[] = {
      {"the stand-alone installer's link to its version",
       [](const Machine& m) {
         fs::create_directories(m.root() / ".local/share/claude/versions");
         write_file(m.root() / ".local/share/claude/versions/2.0.1");
         fs::create_directories(m.root() / ".local/bin");
         // The command counts as the stand-alone one because its link leads into the versions
         // folder. The row lists the link first and then the whole claude folder, not the single
         // version.
         fs::create_symlink(m.root() / ".local/share/claude/versions/2.0.1", m.root() / ".local/bin/claude");
       },
       {{"native", {".local/bin/claude", ".local/share/claude"}}, {"npm", {}}}},
      {"npm under ~/.npm-global, its command a relative link to cli.js",
       [](const Machine& m) {
         write_file(m.root() / ".npm-global/lib/node_modules/@anthropic-ai/claude-code/cli.js");
         fs::create_directories(m.root() / ".npm-global/bin");
         // A relative link is resolved from the folder that holds it: from .npm-global/bin,
         // "../lib" leads to .npm-global/lib, where cli.js was written.
         fs::create_symlink("../lib/node_modules/@anthropic-ai/claude-code/cli.js", m.root() / ".npm-global/bin/claude");
       },
       {{"npm", {".npm-global/lib/node_modules/@anthropic-ai/claude-code", ".npm-global/bin/claude"}}, {"native", {}}}},
      {"npm with the prefix ~/.local: its link is npm's, not the stand-alone one",
       [](const Machine& m) {
         write_file(m.root() / ".local/lib/node_modules/@anthropic-ai/claude-code/cli.js");
         fs::create_directories(m.root() / ".local/bin");
         // The link sits at the same path as the stand-alone installer's command,
         // .local/bin/claude. Its target decides the owner, so it belongs to the npm row and
         // native stays missing; otherwise clearing one would break the other.
         fs::create_symlink("../lib/node_modules/@anthropic-ai/claude-code/cli.js", m.root() / ".local/bin/claude");
       },
       {{"npm", {".local/lib/node_modules/@anthropic-ai/claude-code", ".local/bin/claude"}}, {"native", {}}}},
      {"a command of another program's link is no one's",
       [](const Machine& m) {
         write_file(m.root() / ".npm-global/lib/node_modules/@anthropic-ai/claude-code/cli.js");
         fs::create_directories(m.root() / ".npm-global/bin");
         // The package folder is still found, but a command that leads to an unrelated program is
         // left out of the paths so that a clean-up does not take it away.
         fs::create_symlink("/usr/bin/true", m.root() / ".npm-global/bin/claude");
       },
       {{"npm", {".npm-global/lib/node_modules/@anthropic-ai/claude-code"}}, {"native", {}}}},
      {"the Node.js client's cache in the cache home",
       [](const Machine& m) {
         fs::create_directories(m.root() / ".cache/claude-cli-nodejs/-home-x");
         // A folder of the same name in the data home is not part of the cache row; only the one
         // under ~/.cache is.
         fs::create_directories(m.root() / ".local/share/claude-cli-nodejs");
       },
       {{"cache", {".cache/claude-cli-nodejs"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps the files of one layout from being found in the next.
    Machine machine;
    c.build(machine);
    ScanEnvironment env = machine.environment();
    auto items = scan_claude_code(env, {}, TraceStatus::missing);
    for (const auto& [field, relative] : c.found) {
      std::vector<fs::path> expected;
      for (const std::string& path : relative) expected.push_back(machine.root() / path);
      EXPECT_EQ(paths_of(find(items, field)), expected) << field;
      EXPECT_EQ(find(items, field).status, expected.empty() ? TraceStatus::missing : TraceStatus::found) << field;
    }
  }
}

// A Chromium profile's cache can lie in the cache home or inside the profile folder itself. One
// profile of each kind is set up per browser, and both must report a cache.
TEST(LocalClaudeScan, ChromiumCachesAreFoundInTheCacheFolderAndInTheProfile) {
  struct Case {
    std::string_view key, folder;
  } cases[] = {{"chrome", "google-chrome"}, {"edge", "microsoft-edge"}, {"chromium", "chromium"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Machine machine;
    const fs::path cache_home = machine.root() / "xdg-cache";
    machine.env()["XDG_CACHE_HOME"] = cache_home.string();
    // Profiles are listed from the configuration folder, so Default needs a folder here even
    // though its cache lies elsewhere.
    fs::create_directories(machine.config() / c.folder / "Default");
    fs::create_directories(machine.config() / c.folder / "Profile 1");
    // The file lies two levels inside Cache. The row's path is the Cache folder, and its size of 5
    // is the sum of what lies below it.
    write_file(cache_home / c.folder / "Default/Cache/Cache_Data/data_0", "12345");
    write_file(machine.config() / c.folder / "Profile 1/Cache/data", "12");
    std::optional<DefaultBrowser> browser = DefaultBrowser{&known_browser_name(c.key), std::string(c.key)};
    ClaudeTraceScan scan = scan_claude_browser_data(machine.environment(), browser, true);
    // Points into scan.browsers, which must not change while the pointer is in use. The ASSERT
    // after the loop stops the test before a null pointer is followed.
    const BrowserScan* found = nullptr;
    for (const BrowserScan& one : scan.browsers) {
      if (one.def->key == c.key) found = &one;
    }
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->profiles.size(), 2u);
    for (const BrowserProfile& profile : found->profiles) {
      const LocalClaudeItem& cache = find(profile.items, "cache");
      EXPECT_EQ(cache.status, TraceStatus::found) << profile.name;
      if (profile.name == "Default") {
        EXPECT_EQ(paths_of(cache), (std::vector<fs::path>{cache_home / c.folder / "Default/Cache"}));
        EXPECT_EQ(cache.size, 5u);
      } else {
        EXPECT_EQ(paths_of(cache), (std::vector<fs::path>{machine.config() / c.folder / "Profile 1/Cache"}));
      }
    }
  }
}

TEST(LocalClaudeScan, SizesAndTheFirefoxLayout) {
  Machine machine;
  fs::path profile = machine.root() / ".mozilla/firefox/abc.default";
  // Each file has a different length, so a size in the result shows which one was counted: 4 for
  // history, 3 for the site data and 2 for the cache.
  write_file(profile / "places.sqlite", "1234");
  write_file(profile / "storage/default/https+++claude.ai/ls/data.sqlite", "123");
  write_file(machine.root() / ".cache/mozilla/firefox/abc.default/cache2/entries/E1", "12");
  // Following this link would add the 4 bytes of places.sqlite and make the site row 7 instead of
  // 3.
  fs::create_symlink(profile / "places.sqlite", profile / "storage/default/https+++claude.ai/ls/link");
  std::optional<DefaultBrowser> firefox = DefaultBrowser{&known_browser_name("firefox"), "Firefox"};
  ClaudeTraceScan scan = scan_claude_browser_data(machine.environment(), firefox, true);
  // Without a default browser the list has two entries and starts with Chrome. Firefox as the
  // default is added as a third, in first place.
  ASSERT_EQ(scan.browsers.size(), 3u);
  ASSERT_EQ(scan.browsers[0].profiles.size(), 1u);
  const auto& items = scan.browsers[0].profiles[0].items;
  EXPECT_EQ(find(items, "site").size, 3u) << "links are not counted";
  EXPECT_EQ(find(items, "cache").size, 2u);
  EXPECT_EQ(find(items, "history").status, TraceStatus::found);
  EXPECT_FALSE(find(items, "history").clear()) << "Firefox history is cleared by hand";
  json::Value report = build_local_claude_report(scan);
  // The position 3 relies on the fixed order of rows in a profile. The report reduces open and
  // clear to true or false and leaves out the paths themselves.
  const json::Value& history = report.get("browsers")->as_array()[0].get("profiles")->as_array()[0].get("items")->as_array()[3];
  EXPECT_EQ(history, json::Value(json::Object{{"id", json::Value("b:firefox:abc.default:history")},
                                              {"field", json::Value("history")},
                                              {"status", json::Value("found")},
                                              {"open", json::Value(true)},
                                              {"clear", json::Value(false)},
                                              {"size", json::Value(4)},
                                              {"partial", json::Value(false)}}));
  // As with a single item, the comparison is between JSON forms before and after the trip, this
  // time for the whole scan.
  EXPECT_EQ(scan_to_json(scan_from_json(scan_to_json(scan))), scan_to_json(scan));
}

TEST(LocalClaudeScan, ProfileFoldersByNameAndTheJournalAlone) {
  Machine machine;
  fs::path chrome = machine.config() / "google-chrome";
  // A profile folder is named "Default" or "Profile " followed by digits, in that exact case.
  // "Profile x" has no number, "Profile " has nothing after the space, and the last two are other
  // names, so three of the seven remain.
  for (const char* folder : {"Default", "Profile 1", "Profile 12", "Profile x", "Profile ", "default", "System Profile"}) {
    fs::create_directories(chrome / folder);
  }
  // The name fits but this is a file, so it is not listed as a profile.
  write_file(chrome / "Profile 2");
  // There is no History file beside it. The journal alone must still make the history row found,
  // with its own 5 bytes as the size, since it can hold visited addresses too.
  write_file(chrome / "Profile 1/History-journal", "12345");
  ClaudeTraceScan scan = scan_claude_browser_data(machine.environment(), std::nullopt, true);
  ASSERT_EQ(scan.browsers.size(), 2u);
  EXPECT_EQ(scan.browsers[0].state, TraceStatus::found);
  std::vector<std::string> names;
  for (const BrowserProfile& profile : scan.browsers[0].profiles) names.push_back(profile.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Default", "Profile 1", "Profile 12"}));
  for (const BrowserProfile& profile : scan.browsers[0].profiles) {
    if (profile.name != "Profile 1") continue;
    const LocalClaudeItem& history = find(profile.items, "history");
    EXPECT_EQ(history.status, TraceStatus::found);
    EXPECT_EQ(history.size, 5u);
    EXPECT_EQ(history.id, "b:chrome:Profile 1:history");
  }
  // A profile that is a link leaves the state unknown and is not listed.
  fs::create_directory_symlink(chrome / "Default", chrome / "Profile 3");
  scan = scan_claude_browser_data(machine.environment(), std::nullopt, false);
  // The three real profiles do not outweigh the link: the state is unknown, whereas merge_status
  // would let found win over unknown.
  EXPECT_EQ(scan.browsers[0].state, TraceStatus::unknown);
  EXPECT_EQ(scan.browsers[0].profiles.size(), 3u);
}

// The usual form is quoted text with backslashes and quotes escaped, without the stored
// terminator, and "@" for a value with an empty name. Text that cannot be quoted safely on one
// line, such as one with a line break or half a surrogate pair, is written as bytes: "a\nb" gives
// 61,00,0a,00,62,00, again without the terminator.
TEST(LocalClaudeRegFile, ValueLines) {
  // Lets the table list bytes as plain integers; each must be between 0 and 255 to survive the
  // cast.
  auto bytes = [](std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
  };
  // No line means the value cannot be expressed: an unsupported type such as 12, or a name with a
  // line break. A four-byte type 4 value is read little-endian, so 01 00 00 00 becomes 00000001,
  // while a shorter one falls back to hex(4). Other types put their number in hexadecimal, so 11
  // is hex(b); type 3 is written as plain hex, even when empty.
  struct Case {
    std::string name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    std::optional<std::string> line;
  } cases[] = {
      {"", 1, text_value("C:\\a \"b\"").bytes, R"(@="C:\\a \"b\"")"},
      {"CLAUDE_X", 1, text_value("a\nb").bytes, R"("CLAUDE_X"=hex(1):61,00,0a,00,62,00)"},
      {"x", 1, bytes({0x00, 0xd8, 0, 0}), R"("x"=hex(1):00,d8)"},
      {"x", 2, text_value("%HOME%", 2).bytes, R"("x"=hex(2):25,00,48,00,4f,00,4d,00,45,00,25,00)"},
      {"x", 4, bytes({1, 0, 0, 0}), R"("x"=dword:00000001)"},
      {"x", 4, bytes({1, 0}), R"("x"=hex(4):01,00)"},
      {"x", 11, bytes({0, 1, 0, 0, 0, 0, 0, 0}), R"("x"=hex(b):00,01,00,00,00,00,00,00)"},
      {"x", 3, bytes({}), R"("x"=hex:)"},
      {"a\\b", 0, bytes({255}), R"("a\\b"=hex(0):ff)"},
      {"x", 12, bytes({0}), std::nullopt},
      {"a\nb", 1, text_value("v").bytes, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(format_reg_value_line(c.name, c.type, c.data), c.line) << c.name << " " << c.type;
}

// The gate for what may be deleted, stricter than a prefix test. A whole key must be exactly the
// claude class, one non-empty name directly under Uninstall, or a com.anthropic. host of a known
// browser. Case is ignored for the class and the host name, but "vivaldi" and "environment" in
// lower case are refused.
TEST(LocalClaudeRegFile, CleanableLocations) {
  struct Case {
    // A trace without a value name means the whole key. That is why Environment is accepted with
    // CLAUDE_X but refused without a name: deleting the key would take the user's other variables
    // with it.
    RegistryTrace trace;
    bool cleanable;
  } cases[] = {
      {{"SOFTWARE\\classes\\Claude", std::nullopt}, true},
      {{"Software\\Classes\\claude\\shell", std::nullopt}, false},
      {{"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\AnthropicClaude", std::nullopt}, true},
      {{"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\", std::nullopt}, false},
      {{"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\A\\B", std::nullopt}, false},
      {{"Software\\Vivaldi\\NativeMessagingHosts\\COM.Anthropic.host", std::nullopt}, true},
      {{"Software\\vivaldi\\NativeMessagingHosts\\com.anthropic.host", std::nullopt}, false},
      {{"Software\\Chromium\\NativeMessagingHosts\\com.other", std::nullopt}, false},
      {{"Environment", "CLAUDE_X"}, true},
      {{"Environment", ""}, false},
      {{"environment", "CLAUDE_X"}, false},
      {{"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run", "Claude"}, true},
      {{"Environment", std::nullopt}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_cleanable_registry_location(c.trace), c.cleanable) << c.trace.key;
}

TEST(LocalClaudeRegFile, ThePackageRemovalCommandIsBuiltNotRun) {
  auto command = remove_package_command("C:\\Windows", "Claude_pzs8sxrjxfjjc");
  // An ASSERT, because the checks below index up to 4; the last element is the complete script as
  // one argument.
  ASSERT_EQ(command.size(), 5u);
  EXPECT_EQ(command[0], "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(command[3], "-Command");
  // The package name for -Name is the part of the family before the underscore. That query may
  // match more than one package, so the script then compares the full family and the publisher,
  // and exits with 3 when nothing is left.
  EXPECT_EQ(command[4],
            "$ErrorActionPreference='Stop'; $found=@(Get-AppxPackage -Name 'Claude' | Where-Object { "
            "$_.PackageFamilyName -eq 'Claude_pzs8sxrjxfjjc' -and $_.Publisher -like 'CN=\"Anthropic, PBC\"*' }); "
            "if (-not $found) { exit 3 }; $found | Remove-AppxPackage");
  // A family without an underscore is used whole as the name.
  EXPECT_NE(remove_package_command("C:\\Windows", "NoSeparator")[4].find("-Name 'NoSeparator'"), std::string::npos);
}

// ---- The clean-up over fakes ---------------------------------------------------------------

struct Cleanup {
  // Declared first, so the home outlives the other members on destruction.
  Machine machine;
  std::vector<std::string> running;
  bool list_fails = false;
  std::vector<fs::path> uninstallers;

  // The callbacks hold a pointer to this object, so the returned services must not outlive it. In
  // return, changes to running and list_fails take effect at the next call, without building new
  // services.
  CleanupServices services() {
    CleanupServices s;
    s.sources = machine.sources();
    s.processes = [this]() -> std::expected<std::vector<std::string>, std::string> {
      // A failed listing is an error and not an empty list, because an empty list would mean that
      // nothing is running and the clean-up may go ahead.
      if (list_fails) return std::unexpected(std::string("no /proc"));
      return running;
    };
    // Reports success but removes nothing, so a test can see how the clean-up judges an
    // uninstaller that claims to have worked.
    s.run_uninstaller = [this](const fs::path& program, const std::vector<std::string>&) {
      uninstallers.push_back(program);
      return true;
    };
    // A fixed time keeps the results from depending on when the test runs.
    s.now = [] { return std::time_t{1800000000}; };
    return s;
  }
  // Builds new services for each run, so files and variables changed since the last one are taken
  // into account.
  json::Value clean(std::vector<std::string> ids) { return clean_local_claude(services(), ids, json::Object{}); }
};

// Builds a JSON array of strings, to compare with the lists in a reply; the order counts.
json::Value texts(std::initializer_list<const char*> list) {
  json::Array out;
  for (const char* text : list) out.emplace_back(text);
  return out;
}

// The two ids have different owners: editors for c:ide, Claude itself for c:config. The names in
// the reply are display names, with editors before Claude whatever the order of the processes, and
// unrelated processes such as bash are ignored. When processes cannot be listed, both groups are
// reported as blocking.
TEST(LocalClaudeCleanup, RunningOwnersBlockTheRun) {
  Cleanup cleanup;
  fs::create_directories(cleanup.machine.root() / ".cursor/extensions/anthropic.claude-code-1");
  write_file(cleanup.machine.root() / ".claude/settings.json");
  struct Case {
    std::vector<std::string> running;
    bool list_fails;
    json::Value blocked;
  } cases[] = {
      {{"cursor", "bash"}, false, texts({"Cursor"})},
      {{"code-insiders"}, false, texts({"VS Code Insiders"})},
      {{"codium"}, false, texts({"VSCodium"})},
      {{"idea"}, false, texts({"JetBrains IDE"})},
      {{"claude", "code"}, false, texts({"VS Code", "Claude"})},
      {{}, true, texts({"相关编辑器", "Claude"})},
  };
  for (const Case& c : cases) {
    cleanup.running = c.running;
    cleanup.list_fails = c.list_fails;
    json::Value reply = cleanup.clean({"c:ide", "c:config"});
    EXPECT_EQ(*reply.get("blocked"), c.blocked);
    // One blocked id stops the whole run. In the first case only Cursor is running, which has
    // nothing to do with the configuration, yet the settings file stays too.
    EXPECT_TRUE(fs::exists(cleanup.machine.root() / ".claude/settings.json"));
  }
  // The same home is used again, so this run also depends on the blocked ones having left both
  // items in place.
  cleanup.running = {"bash"};
  cleanup.list_fails = false;
  json::Value reply = cleanup.clean({"c:ide", "c:config"});
  EXPECT_EQ(*reply.get("cleared"), texts({"c:ide", "c:config"}));
  EXPECT_TRUE(fs::exists(cleanup.machine.local() / "Trash/files/anthropic.claude-code-1"));
}

TEST(LocalClaudeCleanup, NestedPathsMoveOnceAndCountAsCleared) {
  Cleanup cleanup;
  fs::path data = cleanup.machine.config() / "Claude";
  // d:cache lies inside the folder that d:data moves. Once the parent has moved, the cache path no
  // longer exists, and the clean-up must count that as cleared and not as a failure.
  write_file(data / "Cache/f1");
  write_file(data / "settings");
  // "Claude-3p" begins with "Claude" but is a folder of its own. Whether a path lies inside
  // another has to be decided by whole path parts, not by comparing the start of the text.
  fs::path sibling = cleanup.machine.local() / "Claude-3p";
  write_file(sibling / "x");
  // This Claude folder is in the data home, not the configuration home, so moving d:data does not
  // take it along. Its only file is moved by itself, which leaves the folder empty.
  write_file(cleanup.machine.local() / "Claude/claude_desktop_config.json");
  json::Value reply = cleanup.clean({"d:data", "d:cache", "d:other", "d:config"});
  EXPECT_EQ(*reply.get("cleared"), texts({"d:data", "d:cache", "d:other", "d:config"}));
  EXPECT_EQ(*reply.get("failed"), json::Value(json::Array{}));
  fs::path trash = cleanup.machine.local() / "Trash/files";
  EXPECT_TRUE(fs::exists(trash / "Claude/Cache/f1"));
  EXPECT_FALSE(fs::exists(trash / "Cache")) << "inside a moved folder, moved with it";
  EXPECT_TRUE(fs::exists(trash / "Claude-3p/x")) << "a sibling with a longer name is not inside";
  EXPECT_TRUE(fs::exists(trash / "claude_desktop_config.json"));
  EXPECT_FALSE(fs::exists(cleanup.machine.local() / "Claude")) << "the emptied folder is removed";
}

TEST(LocalClaudeCleanup, UninstallersRunOnlyFromTheirOwnFolder) {
  Cleanup cleanup;
  fs::path folder = cleanup.machine.local() / "Programs/Claude";
  write_file(folder / "Claude.exe");
  write_file(folder / "Uninstall Claude.exe");
  json::Value reply = cleanup.clean({"d:install"});
  EXPECT_EQ(cleanup.uninstallers, (std::vector<fs::path>{folder / "Uninstall Claude.exe"}));
  // The fake uninstaller removed nothing, so the installation remains.
  EXPECT_EQ(*reply.get("failed"), json::Value(json::Array{json::Object{{"id", json::Value("d:install")},
                                                                        {"reason", json::Value("remaining")}}}));

  // The same name as a link to another program is never run.
  cleanup.uninstallers.clear();
  write_file(cleanup.machine.root() / "elsewhere/evil");
  // The regular file has to go first, as create_symlink fails when the path already exists.
  fs::remove(folder / "Uninstall Claude.exe");
  fs::create_symlink(cleanup.machine.root() / "elsewhere/evil", folder / "Uninstall Claude.exe");
  ScanEnvironment env = cleanup.machine.environment();
  LocalClaudeItem install = find(scan_claude_desktop(env).items, "install");
  EXPECT_TRUE(install.uninstall_actions.empty()) << "a linked uninstaller is not even offered";
  EXPECT_EQ(install.status, TraceStatus::found);
  // The installation is still found but offers no action, so nothing is run and the reason is
  // "missing", in contrast to "remaining" after a run that changed nothing.
  reply = cleanup.clean({"d:install"});
  EXPECT_TRUE(cleanup.uninstallers.empty());
  EXPECT_EQ(*reply.get("failed"), json::Value(json::Array{json::Object{{"id", json::Value("d:install")},
                                                                        {"reason", json::Value("missing")}}}));
}

TEST(LocalClaudeCleanup, RegistryTracesGoneMeanwhileStillLeaveABackup) {
  Cleanup cleanup;
  // Four nested keys exist after this, with values only in the first and the last. They form one
  // trace, so the clean-up has to save and delete the whole tree.
  cleanup.machine.set("Software\\Classes\\claude\\shell\\open\\command", "", text_value("claude %1"));
  cleanup.machine.set("Software\\Classes\\claude", "URL Protocol", text_value(""));
  json::Value reply = cleanup.clean({"d:registry"});
  EXPECT_EQ(*reply.get("cleared"), texts({"d:registry"}));
  EXPECT_EQ(*reply.get("backup"), json::Value(true));
  fs::path folder = cleanup.machine.root() / "data/backups/local-claude";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // The folder can also hold the records log, so only the registry backups are collected.
    if (entry.path().extension() == ".reg") files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string units;
  // Starts at 2 to pass over the byte order mark. Each pair of bytes is one unit with the low byte
  // first, so 57 00 becomes "W"; the bound i + 1 keeps the read inside the string if the length is
  // odd.
  for (std::size_t i = 2; i + 1 < raw.size(); i += 2) {
    // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
    // otherwise become negative and set the upper bits of the unit.
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8)));
  }
  // Parents come before their subkeys, and keys without values still get a header, so importing
  // the file rebuilds the full tree. Lines end in CR LF. The contents can only have been read
  // before the deletion checked at the end.
  EXPECT_EQ(platform::utf8_from_utf16(units.data(), units.size()),
            "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Classes\\claude]\r\n"
            "\"URL Protocol\"=\"\"\r\n\r\n[HKEY_CURRENT_USER\\Software\\Classes\\claude\\shell]\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software\\Classes\\claude\\shell\\open]\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software\\Classes\\claude\\shell\\open\\command]\r\n@=\"claude %1\"\r\n");
  EXPECT_FALSE(cleanup.machine.registry().list_values(Hive::CurrentUser, "Software\\Classes\\claude"));
}


TEST(LocalClaudeCleanup, TheTrashIsCreatedWithItsMissingParentsWhenFirstNeeded) {
  Cleanup cleanup;
  const fs::path home = cleanup.machine.root();
  // A home with only its configuration and Claude Code's folder: no ~/.local at all.
  fs::remove_all(home / ".local");
  write_file(home / ".claude/settings.json", "{}");
  json::Value reply = cleanup.clean({"c:config"});
  EXPECT_EQ(*reply.get("cleared"), texts({"c:config"}));
  EXPECT_EQ(*reply.get("failed"), json::Value(json::Array{}));
  const fs::path trash = home / ".local/share/Trash";
  EXPECT_TRUE(fs::exists(trash / "files/settings.json"));
  EXPECT_FALSE(fs::exists(home / ".claude/settings.json"));
  std::ifstream info(trash / "info/settings.json.trashinfo");
  std::string info_text((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
  // Only the start of the text is compared; the deletion date itself is left open. Path holds the
  // original absolute place, which a file manager needs to restore the file.
  EXPECT_TRUE(info_text.starts_with(fmt::format("[Trash Info]\nPath={}/.claude/settings.json\nDeletionDate=", home.string())))
      << info_text;
  // Each folder the clean-up had to create must be open to its owner alone (0700), including
  // ~/.local itself. The mask drops the special bits before the comparison.
  for (const fs::path& level : {home / ".local", home / ".local/share", trash, trash / "files", trash / "info"}) {
    EXPECT_EQ(fs::status(level).permissions() & fs::perms::all, fs::perms::owner_all) << level;
  }
  std::ifstream log_file(home / "data/backups/local-claude/records.log", std::ios::binary);
  std::string records((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  // The text begins after the time stamp, so the check does not depend on the time zone. It says
  // that one item was cleared and then names it, with CR LF line ends.
  EXPECT_NE(records.find(" 已清除 1 项\r\n  已清除 c:config\r\n"), std::string::npos) << records;

  // A link on the way to the trash is refused, and the file stays where it was.
  Cleanup linked;
  const fs::path other = linked.machine.root();
  fs::remove_all(other / ".local");
  fs::create_directories(other / "elsewhere");
  // ~/.local leads to a real, writable folder, so the move would succeed if links were followed.
  // The empty target checked below shows that no trash folders were created through the link.
  fs::create_directory_symlink(other / "elsewhere", other / ".local");
  write_file(other / ".claude/settings.json", "{}");
  reply = linked.clean({"c:config"});
  EXPECT_EQ(*reply.get("cleared"), json::Value(json::Array{}));
  EXPECT_TRUE(fs::exists(other / ".claude/settings.json"));
  EXPECT_TRUE(fs::is_empty(other / "elsewhere"));
}

TEST(LocalClaudeCleanup, AnUnwritableRecordOnlyWarns) {
  Cleanup cleanup;
  write_file(cleanup.machine.root() / ".claude/settings.json");
  // A folder in the place of the log file makes it impossible to open for writing, even for a user
  // with full rights.
  fs::create_directories(cleanup.machine.root() / "data/backups/local-claude/records.log");
  std::vector<log::Record> records;
  // The sink refers to the local list, so the previous sink must be put back before that list goes
  // out of scope.
  log::Sink previous = log::set_sink([&records](const log::Record& record) { records.push_back(record); });
  json::Value reply = cleanup.clean({"c:config"});
  log::set_sink(previous);
  // The files have already moved when the record fails to be written, so the reply still reports
  // them as cleared and the failure appears only as a warning in the log.
  EXPECT_EQ(*reply.get("cleared"), texts({"c:config"}));
  bool warned = false;
  for (const log::Record& record : records) {
    warned = warned || (record.level == log::Level::Warning && record.message == "环境清理：清除记录未写入" &&
                        record.target == kLocalClaudeLog);
  }
  EXPECT_TRUE(warned);
}

TEST(LocalClaudeTrash, NeverReplacesAndNeverCopiesAcrossFileSystems) {
  testing::TempDir tmp;
  fs::path home = tmp.path();
  write_file(home / "a/settings.json", "one");
  write_file(home / "b/settings.json", "two");
  // The second argument is the folder that contains Trash, here the temporary home itself. Both
  // files share a name, so the second gets ".2" after its full name, and its info file follows as
  // settings.json.2.trashinfo. The third call finds nothing left to move.
  EXPECT_EQ(move_to_trash(home / "a/settings.json", home, 0), TrashResult::moved);
  EXPECT_EQ(move_to_trash(home / "b/settings.json", home, 0), TrashResult::moved);
  EXPECT_EQ(move_to_trash(home / "b/settings.json", home, 0), TrashResult::missing);
  std::ifstream first(home / "Trash/files/settings.json");
  std::ifstream second(home / "Trash/files/settings.json.2");
  std::string a, b;
  first >> a;
  second >> b;
  EXPECT_EQ(a, "one");
  EXPECT_EQ(b, "two");
  EXPECT_TRUE(fs::exists(home / "Trash/info/settings.json.2.trashinfo"));
  // A name already taken in the trash by a record of its own is skipped, not overwritten.
  write_file(home / "Trash/info/c.trashinfo", "[Trash Info]\n");
  write_file(home / "c", "three");
  // There is no Trash/files/c, but the existing info file already claims the name, so the next one
  // is taken. Using the name would overwrite a record that belongs to something else.
  EXPECT_EQ(move_to_trash(home / "c", home, 0), TrashResult::moved);
  EXPECT_TRUE(fs::exists(home / "Trash/files/c.2"));
  EXPECT_FALSE(fs::exists(home / "Trash/files/c"));

  std::error_code error;
  fs::path shm = "/dev/shm";
  // Different capacities show that /dev/shm and the temporary folder are separate file systems.
  // Where the folder is absent or the capacities match, this part is skipped.
  if (fs::is_directory(shm, error) && fs::space(shm, error).capacity != fs::space(home, error).capacity) {
    fs::path elsewhere = shm / fmt::format("tarvel-trash-{}", ::testing::UnitTest::GetInstance()->random_seed());
    write_file(elsewhere / "f");
    // A rename cannot cross file systems, so the result is denied. The info file is made before
    // the move is tried, and it must be removed again so that no record remains without a file.
    EXPECT_EQ(move_to_trash(elsewhere / "f", home, 0), TrashResult::denied);
    EXPECT_TRUE(fs::exists(elsewhere / "f")) << "a move to another file system is refused, never copied";
    EXPECT_FALSE(fs::exists(home / "Trash/info/f.trashinfo")) << "the claimed name is given back";
    fs::remove_all(elsewhere);
  }
}

TEST(LocalClaudeTrash, NewFilesNeverReplaceOldOnes) {
  testing::TempDir tmp;
  fs::path target = fs::path(tmp.path()) / "registry-1.reg";
  // The first call creates the file; the second finds it there, returns false and leaves the
  // contents alone, so an earlier registry backup cannot be lost to a later one with the same
  // name.
  EXPECT_TRUE(write_new_file(target, "first"));
  EXPECT_FALSE(write_new_file(target, "second"));
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1) << "no temporary file left";
}

}  // namespace
}  // namespace tarvel::clients
