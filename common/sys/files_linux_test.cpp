#include "common/sys/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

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

// Whatever stands at the path, the reader answers at once with the content or an error.
TEST(ReadFileLimited, AnswersEveryKindOfPathWithoutThrowingOrWaiting) {
  Folder f;
  ASSERT_TRUE(replace_file(f.path + "/f", std::string(100, 'a')));
  ASSERT_EQ(::mkfifo((f.path + "/fifo").c_str(), 0600), 0);
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  struct Case {
    std::string name, path;
    std::size_t limit;
    std::optional<std::size_t> size;  // none: an error
    std::string error;                // its text, when known
  };
  const Case cases[] = {
      {"bound is inclusive", f.path + "/f", 100, 100, ""},
      {"over the limit", f.path + "/f", 99, std::nullopt, "文件过大"},
      {"missing", f.path + "/none", 10, std::nullopt, "No such file or directory (os error 2)"},
      {"directory", f.path, 10, std::nullopt, "Is a directory (os error 21)"},
      {"fifo without a writer", f.path + "/fifo", 10, std::nullopt, "not a regular file"},
      {"device", "/dev/zero", 10, std::nullopt, "not a regular file"},
      {"cmdline of an ended process", "/proc/" + std::to_string(ended) + "/cmdline", 4096, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool limited : {true, false}) {
      if (!limited && c.limit < 100) continue;
      auto read = limited ? read_file_limited(c.path, c.limit) : read_whole_file(c.path);
      ASSERT_EQ(read.has_value(), c.size.has_value());
      if (read) {
        EXPECT_EQ(read->size(), *c.size);
      } else if (!c.error.empty()) {
        EXPECT_EQ(read.error().text(), c.error);
      }
    }
  }
  EXPECT_EQ(read_file_limited(f.path + "/none", 10).error().kind(), IoErrorKind::NotFound);
  ASSERT_TRUE(replace_file(f.path + "/log", "0123456789"));
  EXPECT_EQ(read_file_tail(f.path + "/log", 4).value(), "6789");
  EXPECT_EQ(read_file_tail(f.path + "/log", 40).value(), "0123456789");
  EXPECT_EQ(read_file_tail(f.path + "/fifo", 4).error().text(), "not a regular file");
  EXPECT_EQ(read_file_head(f.path + "/log", 4).value(), "0123");
  EXPECT_EQ(read_file_head(f.path + "/log", 40).value(), "0123456789");
  EXPECT_EQ(read_file_head(f.path + "/log", 0).value(), "");
  EXPECT_EQ(read_file_head(f.path + "/fifo", 4).error().text(), "not a regular file");
  EXPECT_EQ(read_file_head(f.path, 4).error().text(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file_at(f.path + "/log", 3, 4).value(), "3456");
  EXPECT_EQ(read_file_at(f.path + "/log", 8, 4).value(), "89");
  EXPECT_EQ(read_file_at(f.path + "/log", 20, 4).value(), "");
  EXPECT_EQ(read_file_at(f.path + "/fifo", 0, 4).error().text(), "not a regular file");
}

// A /proc entry read while its process ends gives content or an error (ESRCH mid-read),
// never an exception.
TEST(ReadFileLimited, ProcEntriesOfEndingProcessesNeverThrow) {
  for (int round = 0; round < 200; ++round) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    const std::string base = "/proc/" + std::to_string(child);
    std::jthread reaper([child] { ::waitpid(child, nullptr, 0); });
    for (const char* entry : {"/cmdline", "/stat", "/status", "/environ"}) {
      EXPECT_NO_THROW((void)read_file_limited(base + entry, 1 << 20));
    }
  }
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
