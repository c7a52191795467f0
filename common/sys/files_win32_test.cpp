/*
 * Runs the file helpers against a real temporary directory on Windows and inspects the result
 * through std::filesystem. Each test makes its own Folder, builds UTF-8 target names from it,
 * calls the helpers, then counts what is left on disk to catch stray files. Folder deletes its
 * tree when the test ends, also after a failed ASSERT.
 */
#include "common/sys/files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tarvel::sys {
namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    // Process id and tick count separate runs; the counter separates folders made within one tick,
    // where GetTickCount64 gives the same value twice.
    path = fs::temp_directory_path() / ("tarvel-files-" + std::to_string(GetCurrentProcessId()) + "-" +
                                         std::to_string(GetTickCount64()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(fs::path(L"\\\\?\\" + path.wstring()), ignored);
  }
  // The UTF-8 name of a file in the folder.
  std::string file(const std::u8string& name) const {
    auto text = (path / fs::path(name)).u8string();
    return std::string(text.begin(), text.end());
  }
  // Counts direct children only; a sub-folder is one entry whatever it holds.
  std::size_t entries() const { return std::distance(fs::directory_iterator(path), fs::directory_iterator()); }
  static inline int counter = 0;
  fs::path path;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReplaceFileWindows, ReplacesWholeUnderAnyNameAndLeavesNoTemporaryFile) {
  Folder f;
  struct Case {
    std::u8string name;
  };
  const Case cases[] = {
      {u8"state.json"},
      {u8"设置 隧道.json"},                       // UTF-16 names
      // Past MAX_PATH (each name within the 255 units a name may have), forward slashes too.
      {u8"sub/" + std::u8string(200, u8'n') + u8"/" + std::u8string(200, u8'm')},
  };
  for (const Case& c : cases) {
    std::string target = f.file(c.name);
    fs::path folder = (f.path / fs::path(c.name)).parent_path().make_preferred();
    fs::create_directories(fs::path(L"\\\\?\\" + folder.wstring()));
    auto first = replace_file(target, "old");
    ASSERT_TRUE(first) << target << ": " << first.error().text();
    // The first call creates the target, this one overwrites it. The limit in the read below
    // equals the new size exactly, so it must still pass.
    auto replaced = replace_file(target, std::string(200000, 'n'));
    ASSERT_TRUE(replaced) << replaced.error().text();
    auto back = read_file_limited(target, 200000);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, std::string(200000, 'n'));
  }
  EXPECT_EQ(slurp(f.path / "state.json"), std::string(200000, 'n'));
  // The three files and the sub-folder; no temporary file beside them.
  EXPECT_EQ(f.entries(), 3u);
  fs::path deep = (f.path / "sub" / std::string(200, 'n')).make_preferred();
  EXPECT_EQ(std::distance(fs::directory_iterator(L"\\\\?\\" + deep.wstring()), fs::directory_iterator()), 1);
}

TEST(ReplaceFileWindows, AFailedReplaceKeepsTheTarget) {
  Folder f;
  const std::string target = f.file(u8"busy");
  fs::create_directories(f.path / "busy" / "inside");  // a folder cannot be replaced by a file
  auto r = replace_file(target, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(f.path / "busy" / "inside"));
  EXPECT_EQ(f.entries(), 1u);
  // The parent folder does not exist, and replace_file is expected to report that rather than
  // create it.
  auto missing = replace_file(f.file(u8"missing/file"), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST(ReadFileLimitedWindows, BoundIsInclusive) {
  Folder f;
  const std::string p = f.file(u8"f");
  ASSERT_TRUE(replace_file(p, std::string(100, 'a')));
  EXPECT_EQ(read_file_limited(p, 100).value().size(), 100u);
  // One byte below the size of 100 is refused as a whole, not cut to 99.
  auto over = read_file_limited(p, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "文件过大");
  EXPECT_EQ(read_file_limited(f.file(u8"none"), 10).error().kind(), IoErrorKind::NotFound);
}

TEST(MakeFoldersWindows, MakesParentsAndRefusesAFile) {
  Folder f;
  ASSERT_TRUE(make_folders(f.file(u8"a/b/目录"), 0700));
  EXPECT_TRUE(fs::is_directory(f.path / "a" / "b" / fs::path(u8"目录")));
  ASSERT_TRUE(make_folders(f.file(u8"a/b/目录"), 0700)) << "an existing folder is fine";
  ASSERT_TRUE(replace_file(f.file(u8"a/file"), "x"));
  EXPECT_FALSE(make_folders(f.file(u8"a/file"), 0700));
}

}  // namespace
}  // namespace tarvel::sys
