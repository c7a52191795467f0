#include "common/sys/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace tarvel::sys {
namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    std::string t = (fs::temp_directory_path() / "tarvel-files-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Folder() { fs::remove_all(path); }
  std::string path;
};

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A replacement that is not flushed still leaves the whole new content under the mode.
TEST(ReplaceFile, WritesWithTheModeAndLeavesNoTemporaryFile) {
  for (bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "not flushed");
    Folder f;
    const std::string target = f.path + "/state.json";
    ::umask(0077);  // the mode must not depend on the umask
    ASSERT_TRUE(replace_file(target, "old", {.mode = 0644, .durable = durable}));
    ASSERT_TRUE(replace_file(target, "new", {.mode = 0644, .durable = durable}));
    ::umask(0022);
    EXPECT_EQ(slurp(target), "new");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(f.path), fs::directory_iterator()), 1);
  }
}

TEST(ReplaceFile, AFailedRenameKeepsTheTarget) {
  Folder f;
  const std::string target = f.path + "/busy";
  fs::create_directory(target);
  fs::create_directory(target + "/inside");  // a non-empty folder cannot be replaced by a file
  auto r = replace_file(target, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(target + "/inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(f.path), fs::directory_iterator()), 1);
  EXPECT_FALSE(replace_file(f.path + "/missing/file", "x"));
}

TEST(ReadFileLimited, BoundIsInclusive) {
  Folder f;
  const std::string p = f.path + "/f";
  ASSERT_TRUE(replace_file(p, std::string(100, 'a')));
  EXPECT_EQ(read_file_limited(p, 100).value().size(), 100u);
  auto over = read_file_limited(p, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "文件过大");
  EXPECT_EQ(read_file_limited(f.path + "/none", 10).error().kind(), IoErrorKind::NotFound);
}

TEST(MakeFolders, MakesParentsWithTheModeAndRefusesAFile) {
  Folder f;
  ASSERT_TRUE(make_folders(f.path + "/a/b/c", 0700));
  struct stat st{};
  ASSERT_EQ(::stat((f.path + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0700u);
  ASSERT_TRUE(make_folders(f.path + "/a/b/c", 0700));
  ASSERT_TRUE(replace_file(f.path + "/a/file", "x"));
  EXPECT_FALSE(make_folders(f.path + "/a/file", 0700));
}

}  // namespace
}  // namespace tarvel::sys
