/*
 * Checks the browser search against real files in a temporary root, and the shape and freshness of
 * page tokens. Each table case lays out files and folders, expands its PATH text to full paths and
 * compares the full candidate list as well as the single pick.
 */
#include "desktop/checks/browser/check_browser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/helpers/child_process.h"

namespace tarvel::checks {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, then writes a small script and sets its mode: 0700 when
// executable, 0600 otherwise.
void make_file(const fs::path& path, bool executable) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  fs::permissions(path, executable ? fs::perms::owner_all : (fs::perms::owner_read | fs::perms::owner_write));
}

// Folders a, b, c under one root; each case lays out files and gives PATH in terms of
// those folders ("{a}" and so on).
struct Case {
  const char* name;
  std::vector<std::pair<const char*, bool>> files;  // "a/chromium", executable?
  std::vector<const char*> dirs;                    // folders that carry a browser's name
  const char* path;
  std::vector<const char*> expected;  // relative to the root, in order
};

// Puts full folder paths in place of the keys: with root "/r", "{b}:{a}" becomes "/r/b:/r/a". The
// search starts over after each replacement, so root must not contain such a key itself.
std::string expand(std::string text, const std::string& root) {
  for (const char* folder : {"a", "b", "c"}) {
    const std::string key = std::string("{") + folder + "}";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
      text.replace(at, key.size(), root + "/" + folder);
    }
  }
  return text;
}

TEST(CheckBrowser, CandidatesFollowNameOrderThenPathOrder) {
  const std::vector<Case> cases = {
      {"name order wins over PATH order",
       {{"a/microsoft-edge", true}, {"b/chromium", true}, {"c/google-chrome", true}},
       {},
       "{a}:{b}:{c}",
       {"c/google-chrome", "b/chromium", "a/microsoft-edge"}},
      {"first PATH entry holding a name wins, one path per name",
       {{"a/chromium", true}, {"b/chromium", true}, {"b/chromium-browser", true}},
       {},
       "{b}:{a}",
       {"b/chromium", "b/chromium-browser"}},
      {"not executable, a folder and a Windows name are skipped",
       {{"a/google-chrome", false}, {"b/google-chrome", true}, {"a/chromium.exe", true}},
       {"a/chromium"},
       "{a}:{b}",
       {"b/google-chrome"}},
      {"empty entries are not the working folder", {{"a/chromium", true}}, {}, "::{a}:", {"a/chromium"}},
      {"nothing found", {{"a/firefox", true}}, {}, "{a}:{b}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    for (const auto& [file, executable] : c.files) make_file(fs::path(root.path()) / file, executable);
    // A folder normally carries execute bits too, so the case with a folder named chromium rests
    // on the regular-file test alone.
    for (const char* dir : c.dirs) fs::create_directories(fs::path(root.path()) / dir);
    std::vector<fs::path> expected;
    for (const char* file : c.expected) expected.push_back(fs::path(root.path()) / file);
    // Whole lists are compared, so a wrong order or an extra path fails as well as a missing one.
    EXPECT_EQ(check_browser_candidates(expand(c.path, root.path())), expected);
    const std::optional<fs::path> found = find_check_browser_path(expand(c.path, root.path()));
    if (expected.empty()) {
      EXPECT_FALSE(found);
    } else {
      EXPECT_EQ(found, expected.front());
    }
  }
}

TEST(CheckBrowser, UnsetPathFindsNothing) {
  EXPECT_TRUE(check_browser_candidates(std::nullopt).empty());
  EXPECT_FALSE(find_check_browser_path(std::nullopt));
}

TEST(CheckBrowser, PageTokensAreFreshUrlSafeAndCarry32Bytes) {
  // An insert that finds its token already present fails the test, so all 64 must differ.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string token = new_page_token();
    // 32 bytes are 256 bits at 6 bits a character: 42 full characters and one more for the last 4
    // bits.
    ASSERT_EQ(token.size(), 43u) << token;
    for (char ch : token) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << token;
    }
    EXPECT_TRUE(seen.insert(token).second) << token;
  }
}

}  // namespace
}  // namespace tarvel::checks
