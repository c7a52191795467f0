#include "desktop/browser/chrome_location.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/crypto/digest.h"
#include "desktop/platform/registry_store.h"
#include "desktop/platform/utf16.h"
#include "tests/helpers/child_process.h"
#include "tarvel/test_hooks.h"

namespace tarvel::browser {
namespace {

namespace fs = std::filesystem;

std::string kind_text(std::optional<PathKind> kind) { return kind ? std::string(path_kind_name(*kind)) : "none"; }

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(ChromeLocation, ExpandsOnlySetVariablesOutsideQuotes) {
  ::unsetenv("NOPE");
  ::setenv("TARVEL_X", "v", 1);
  struct Case {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"%NOPE% ${NOPE} %% '$HOME'", "%NOPE% ${NOPE} % '$HOME'"},
      {"%TARVEL_X%/${TARVEL_X}/$TARVEL_X/$TARVEL_X.exe", "v/v/v/v.exe"},
      {"$$ $ $/ 'open %TARVEL_X%", "$ $ $/ 'open %TARVEL_X%"},
      {"a %TARVEL_X", "a %TARVEL_X"},
      {"${TARVEL_X", "${TARVEL_X"},
      {"plain/path", "plain/path"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_vars(c.text), c.expanded) << c.text;
  ::unsetenv("TARVEL_X");
}

TEST(ChromeLocation, PathsCompareByTheirLexicalForm) {
  struct Case {
    const char* path;
    const char* normal;
  } cases[] = {
      {"/a//b/./c/", "/a/b/c"}, {"/a/../b", "/a/../b"}, {"/", "/"}, {"//", "/"}, {"a/./b/", "a/b"}, {"./", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_path(c.path), c.normal) << c.path;
  EXPECT_TRUE(same_path("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(same_path("/A", "/a"));
  EXPECT_FALSE(same_path("/a/../b", "/b"));

  for (const char* name : {"con", "CON.txt", "nul ", "Com1", "lpt\u00b9.log", "conout$", "aux:x"}) EXPECT_TRUE(is_reserved_name(name)) << name;
  for (const char* name : {"console", "com0", "com10", "lpt", "chrome", ""}) EXPECT_FALSE(is_reserved_name(name)) << name;
}

TEST(ChromeLocation, PathKindFollowsAtMostThirtyTwoRounds) {
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  write(root / "target", "x");
  fs::create_directories(root / "folder");
  // link0 -> target; linkN -> linkN-1: reaching the file through linkN takes N+1 links.
  fs::create_symlink(root / "target", root / "link0");
  for (int i = 1; i < 33; ++i) fs::create_symlink(root / ("link" + std::to_string(i - 1)), root / ("link" + std::to_string(i)));
  fs::create_symlink("target", root / "relative");
  fs::create_symlink(root / "folder", root / "through");

  struct Case {
    std::string path;
    const char* kind;
  } cases[] = {
      {(root / "link30").string(), "file"},  // 31 links
      {(root / "link31").string(), "none"},  // 32 links
      {(root / "link32").string(), "none"},  // 33 links
      {(root / "target").string(), "file"},
      {(root / "folder").string() + "/", "directory"},
      {(root / "through/missing").string(), "missing"},
      {(root / "nowhere/leaf").string(), "missing"},
      {(root / "folder/con.txt").string(), "none"},
      {(root / "folder/x.").string(), "none"},
      {(root / "folder/a:b").string(), "none"},
      {(root / "folder/../target").string(), "none"},
      {(root / "relative").string(), "none"},
      {(root / "target/below").string(), "none"},
      {"target", "none"},
      {"", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(kind_text(path_kind(c.path)), c.kind) << c.path;
  EXPECT_EQ(kind_text(path_kind("/dev/shm")), "directory");  // tmpfs is a local disk here
}

TEST(ChromeLocation, ShortcutHashNeedsAPlainSmallEntry) {
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  std::string content = "[Desktop Entry]\nExec=chromium\n";
  std::string hash = crypto::hex_lower(crypto::sha256(crypto::ByteView(content)));
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write(root / "a.desktop", content);
  write(root / "a.DESKTOP", content);
  write(root / "a.lnk", content);
  write(root / ".desktop", content);
  fs::create_symlink(root / "a.desktop", root / "link.desktop");
  std::string big(std::size_t{1} << 20, 'x');
  write(root / "big.desktop", big);
  write(root / "over.desktop", big + "x");
  std::string big_hash = crypto::hex_lower(crypto::sha256(crypto::ByteView(big)));
  std::string over_hash = crypto::hex_lower(crypto::sha256(crypto::ByteView(big + "x")));

  EXPECT_TRUE(lnk_matches_hash((root / "a.desktop").string(), hash));
  EXPECT_TRUE(lnk_matches_hash((root / "a.DESKTOP").string(), hash));
  EXPECT_TRUE(lnk_matches_hash((root / "big.desktop").string(), big_hash));
  EXPECT_FALSE(lnk_matches_hash((root / "over.desktop").string(), over_hash));
  EXPECT_FALSE(lnk_matches_hash((root / "a.desktop").string(), upper));
  EXPECT_FALSE(lnk_matches_hash((root / "a.lnk").string(), hash));
  EXPECT_FALSE(lnk_matches_hash((root / ".desktop").string(), hash));
  EXPECT_FALSE(lnk_matches_hash((root / "link.desktop").string(), hash));
  EXPECT_FALSE(lnk_matches_hash("a.desktop", hash));
}

TEST(ChromeLocation, MachineWideFoldersAndTheirContents) {
  for (const char* path : {"/usr", "/usr/share/applications/x.desktop", "/opt/google/chrome/", "/etc/xdg/autostart/a.desktop"}) {
    auto wide = is_machine_wide_path(path);
    ASSERT_TRUE(wide);
    EXPECT_TRUE(*wide) << path;
  }
  for (const char* path : {"/home/user/Desktop/a.desktop", "/etc/opt/x", "/", "/usrx"}) {
    auto wide = is_machine_wide_path(path);
    ASSERT_TRUE(wide);
    EXPECT_FALSE(*wide) << path;
  }
}

#if TARVEL_TEST_HOOKS
// Plants the folder candidates, the package lists and the registry for one test.
class PlantedMachine {
 public:
  PlantedMachine() : root_(fs::canonical(dir_.path())) {
    fs::create_directories(root_ / "registry");
    fs::create_directories(root_ / "dpkg");
    endpoints(root_ / "std/chromium");
  }
  ~PlantedMachine() { ::unsetenv("TARVEL_TEST_ENDPOINTS"); }
  void endpoints(const fs::path& folder) {
    write(root_ / "endpoints.json", "{\"chrome_folders\": [\"" + (root_ / "none/chrome").string() + "\", \"" + folder.string() +
                                        "\"], \"dpkg_info\": \"" + (root_ / "dpkg").string() + "\", \"registry_root\": \"" +
                                        (root_ / "registry").string() + "\"}");
    ::setenv("TARVEL_TEST_ENDPOINTS", (root_ / "endpoints.json").c_str(), 1);
  }
  void app_path(platform::Hive hive, const std::string& text, std::uint32_t type = 1) {
    std::vector<std::uint8_t> bytes = platform::utf16le_bytes(text);
    bytes.insert(bytes.end(), {0, 0});
    platform::RegistryStore store(platform::hive_files_in(root_ / "registry"));
    ASSERT_TRUE(store.set_value(hive, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe", "",
                                platform::RawValue{bytes, type}, true));
  }
  fs::path browser(const std::string& relative) {
    write(root_ / relative, "#!/bin/sh\n");
    return root_ / relative;
  }
  const fs::path& root() const { return root_; }

 private:
  testing::TempDir dir_;
  fs::path root_;
};

TEST(ChromeLocation, RegisteredFirstStandardFolderTrustedPackagesOtherwise) {
  PlantedMachine machine;
  fs::path standard = machine.browser("std/chromium");
  fs::path portable = machine.browser("portable/chrome");
  machine.app_path(platform::Hive::CurrentUser, " \"" + standard.string() + "\" ");
  machine.app_path(platform::Hive::LocalMachine, portable.string());
  EXPECT_EQ(find_chrome_executables(), (std::vector<std::string>{standard.string()}));
  EXPECT_TRUE(is_chrome_exe_path(standard.string()));
  EXPECT_FALSE(is_chrome_exe_path(portable.string()));
  EXPECT_FALSE(is_google_chrome_exe(portable.string()));

  // Once a Google Chrome package lists the portable copy it counts, after the user's entry.
  write(machine.root() / "dpkg/google-chrome-beta.list", fmt::format("/opt\n{}\n", portable.string()));
  EXPECT_TRUE(is_google_chrome_exe(portable.string()));
  EXPECT_EQ(find_chrome_executables(), (std::vector<std::string>{standard.string(), portable.string()}));

  // Arguments appended after a quoted path, or a name that is no browser, drop the entry.
  machine.app_path(platform::Hive::CurrentUser, fmt::format("\"{}\" --x", standard.string()));
  fs::path other = machine.browser("portable/firefox");
  machine.app_path(platform::Hive::LocalMachine, other.string());
  EXPECT_EQ(find_chrome_executables(), (std::vector<std::string>{standard.string()}));

  // An expanding value is expanded; a plain value is taken as it stands.
  ::setenv("TARVEL_PORTABLE", (machine.root() / "portable").c_str(), 1);
  machine.app_path(platform::Hive::CurrentUser, "%TARVEL_PORTABLE%/chrome", 2);
  machine.app_path(platform::Hive::LocalMachine, "%TARVEL_PORTABLE%/chrome", 1);
  EXPECT_EQ(find_chrome_executables(), (std::vector<std::string>{portable.string(), standard.string()}));
  ::unsetenv("TARVEL_PORTABLE");
}
#endif

}  // namespace
}  // namespace tarvel::browser

namespace tarvel::browser {
namespace {

TEST(BrowserSessionTool, AnswersEachCommandInOrder) {
  ::unsetenv("NOPE");
  const std::string input =
      "{\"op\": \"expand_vars\", \"text\": \"%NOPE% ${NOPE} %% '$HOME'\"}\n"
      "{\"op\": \"same_path\", \"a\": \"/a//b/./c/\", \"b\": \"/a/b/c\"}\n"
      "{\"op\": \"same_path\", \"a\": \"/A\", \"b\": \"/a\"}\n"
      "{\"op\": \"path_kind\", \"path\": \"/tmp/con.txt\"}\n"
      "{\"op\": \"join_command_line\", \"args\": [\"a b\", \"c\"]}\n"
      "{\"op\": \"parse_country_code\", \"text\": \"us\"}\n"
      "{\"op\": \"process_override_country\", \"pid\": 0}\n"
      "{\"op\": \"nope\"}\n"
      "not json\n";
  auto run = testing::run_command({std::string(TARVEL_TOOLS_DIR) + "/tarvel-browser", "session"}, input);
  ASSERT_EQ(run.exit_code, 0);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < run.output.size()) {
    std::size_t end = run.output.find('\n', pos);
    lines.push_back(run.output.substr(pos, end - pos));
    pos = end + 1;
  }
  ASSERT_EQ(lines.size(), 9u) << run.output;
  EXPECT_EQ(lines[0], R"({"ok":true,"value":"%NOPE% ${NOPE} % '$HOME'"})");
  EXPECT_EQ(lines[1], R"({"ok":true,"value":true})");
  EXPECT_EQ(lines[2], R"({"ok":true,"value":false})");
  EXPECT_EQ(lines[3], R"({"ok":true,"value":null})");
  EXPECT_EQ(lines[4], R"({"ok":true,"value":"\"a b\" c"})");
  EXPECT_EQ(lines[5], R"({"ok":true,"value":"US"})");
  EXPECT_EQ(lines[6], R"({"ok":true,"value":null})");
  EXPECT_EQ(lines[7], R"({"ok":false,"code":"internal_error","error":"unknown op: nope"})");
  EXPECT_TRUE(lines[8].starts_with(R"({"ok":false,"code":"invalid_json")")) << lines[8];
}

}  // namespace
}  // namespace tarvel::browser
