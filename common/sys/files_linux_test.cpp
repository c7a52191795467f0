/*
 * Runs the Linux file functions against real files, folders, links, FIFOs, devices and /proc
 * entries. Tests that need files build them in a temporary folder of their own, mostly through
 * replace_file, so a fault there can show up in reader tests too. Forked children supply process
 * entries that have ended or are just ending. Error texts and numbers are compared exactly where
 * the case fixes them.
 */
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

// A fresh folder per test; mkdtemp writes the unique name into t. The destructor removes it with
// its content even when a failed ASSERT leaves the test early.
struct Folder {
  Folder() {
    std::string t = (fs::temp_directory_path() / "tarvel-files-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Folder() { fs::remove_all(path); }
  std::string path;
};

// Reads without the functions under test. A missing file gives an empty string, the same as an
// empty one.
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
    // The second call covers replacing an existing file; the first had no target to replace.
    ASSERT_TRUE(replace_file(target, "new", {.mode = 0644, .durable = durable}));
    ::umask(0022);
    EXPECT_EQ(slurp(target), "new");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Under the umask of 0077 a mode given at creation would have come out as 0600, so 0644 shows
    // that it was set afterwards.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A single entry in the folder means that the temporary file became the target and none was
    // left behind.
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
  // The entry is the folder "busy" itself, so the temporary file was removed after the failed
  // move.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.path), fs::directory_iterator()), 1);
  // Here not even the temporary file can be made, since its folder does not exist.
  EXPECT_FALSE(replace_file(f.path + "/missing/file", "x"));
}

// Whatever stands at the path, the reader answers at once with the content or an error.
TEST(ReadFileLimited, AnswersEveryKindOfPathWithoutThrowingOrWaiting) {
  Folder f;
  ASSERT_TRUE(replace_file(f.path + "/f", std::string(100, 'a')));
  ASSERT_EQ(::mkfifo((f.path + "/fifo").c_str(), 0600), 0);
  // Once the child has been waited for, its id belongs to no process, and the /proc path built
  // from it leads nowhere.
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
      // Rows with a limit under 100 expect an error from the limited read, and the 99-byte row
      // would succeed without a limit. So the unlimited read runs for the first row and the ended
      // process alone.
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
  // Ten bytes less a tail of 4 start the read at "6"; a tail of 40 exceeds the file and gives all
  // of it.
  EXPECT_EQ(read_file_tail(f.path + "/log", 4).value(), "6789");
  EXPECT_EQ(read_file_tail(f.path + "/log", 40).value(), "0123456789");
  EXPECT_EQ(read_file_tail(f.path + "/fifo", 4).error().text(), "not a regular file");
  EXPECT_EQ(read_file_head(f.path + "/log", 4).value(), "0123");
  EXPECT_EQ(read_file_head(f.path + "/log", 40).value(), "0123456789");
  // Asking for no bytes succeeds with an empty result, but the path is still opened and checked.
  EXPECT_EQ(read_file_head(f.path + "/log", 0).value(), "");
  EXPECT_EQ(read_file_head(f.path + "/fifo", 4).error().text(), "not a regular file");
  EXPECT_EQ(read_file_head(f.path, 4).error().text(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file_at(f.path + "/log", 3, 4).value(), "3456");
  // Two bytes are left from offset 8, so a count of 4 gives a short result, and an offset past the
  // end an empty one; neither is an error.
  EXPECT_EQ(read_file_at(f.path + "/log", 8, 4).value(), "89");
  EXPECT_EQ(read_file_at(f.path + "/log", 20, 4).value(), "");
  EXPECT_EQ(read_file_at(f.path + "/fifo", 0, 4).error().text(), "not a regular file");
}

// A /proc entry read while its process ends gives content or an error (ESRCH mid-read),
// never an exception.
TEST(ReadFileLimited, ProcEntriesOfEndingProcessesNeverThrow) {
  // The moment at which the process ends differs from round to round, so many rounds are run to
  // meet it at different points of a read.
  for (int round = 0; round < 200; ++round) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    const std::string base = "/proc/" + std::to_string(child);
    // The jthread joins when the round ends, so the child is reaped before the next one is forked.
    std::jthread reaper([child] { ::waitpid(child, nullptr, 0); });
    for (const char* entry : {"/cmdline", "/stat", "/status", "/environ"}) {
      // Content and error are both right here, depending on the timing, so the result itself is
      // dropped.
      EXPECT_NO_THROW((void)read_file_limited(base + entry, 1 << 20));
    }
  }
}

TEST(ReadFileChecked, JudgesTheOpenFileAndNeverFollowsALinkWhenAsked) {
  Folder f;
  const std::string file = f.path + "/f";
  ASSERT_TRUE(replace_file(file, "content", {.mode = 0640}));
  fs::create_symlink(file, f.path + "/link");
  ASSERT_EQ(::mkfifo((f.path + "/fifo").c_str(), 0600), 0);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);

  // Stays empty unless the check is called, which later shows whether a path was refused before
  // it.
  std::optional<OpenFileFacts> seen;
  ReadChecks checks;
  checks.accept = [&](const OpenFileFacts& facts) -> std::expected<void, IoError> {
    seen = facts;
    return {};
  };
  // Links are followed by default, and the facts compared below are those of the file behind the
  // link, as its inode shows.
  EXPECT_EQ(read_file_checked(f.path + "/link", checks).value_or("(failed)"), "content");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->inode, st.st_ino);
  EXPECT_EQ(seen->device, st.st_dev);
  EXPECT_EQ(seen->size, 7u);
  EXPECT_EQ(seen->owner, ::geteuid());
  EXPECT_EQ(seen->mode, 0640u);
  EXPECT_EQ(seen->changed_ns, std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec);

  // The check from before is still set; the link now fails at the open, before there are facts to
  // judge.
  checks.no_follow = true;
  auto link = read_file_checked(f.path + "/link", checks);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().os_code(), ELOOP);
  // A FIFO without a writer is refused at once, before the check sees it.
  seen.reset();
  auto fifo = read_file_checked(f.path + "/fifo", checks);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "not a regular file");
  EXPECT_FALSE(seen);

  // The error made by the check must reach the caller unchanged. no_follow is still on but does
  // not matter, since this path is no link.
  checks.accept = [](const OpenFileFacts&) -> std::expected<void, IoError> {
    return std::unexpected(IoError::with_message(IoErrorKind::PermissionDenied, "not yours"));
  };
  auto refused = read_file_checked(file, checks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not yours");

  // Without a check the limit is tested alone: "content" has 7 bytes, one more than the 6 allowed.
  checks.accept = nullptr;
  checks.limit = 6;
  EXPECT_EQ(read_file_checked(file, checks).error().text(), "文件过大");
}

TEST(ReadFileBlocks, HandsOverTheWholeFileInBlocks) {
  Folder f;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The values change from byte to byte and repeat after 256, so content shifted by a few bytes
  // would not compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(replace_file(f.path + "/big", big));
  std::string joined;
  int blocks = 0;
  // The view is copied into joined at once, because the buffer behind it is used again for the
  // next block.
  ASSERT_TRUE(read_file_blocks(f.path + "/big", {}, [&](std::string_view b) {
    joined.append(b);
    ++blocks;
  }));
  EXPECT_EQ(joined, big);
  EXPECT_GT(blocks, 1);
  ReadChecks bounded;
  // One byte below the size, so the excess shows only at the end, after earlier blocks have been
  // handed over; the callback ignores them.
  bounded.limit = big.size() - 1;
  auto over = read_file_blocks(f.path + "/big", bounded, [](std::string_view) {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "文件过大");
}

TEST(ReadDeviceRecords, ReadsACharacterDeviceWithoutWaitingAndRefusesOtherFiles) {
  Folder f;
  ASSERT_TRUE(replace_file(f.path + "/f", "x\n"));
  ASSERT_EQ(::mkfifo((f.path + "/fifo").c_str(), 0600), 0);
  // Reading /dev/null reports the end at once, which makes an empty list and not an error.
  auto none = read_device_records("/dev/null");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  // All three can be opened read-only without waiting, the FIFO thanks to O_NONBLOCK, so the
  // refusal comes from the file type.
  for (const std::string& other : {f.path + "/f", f.path + "/fifo", f.path}) {
    auto refused = read_device_records(other);
    ASSERT_FALSE(refused) << other;
    EXPECT_EQ(refused.error().text(), "not a character device") << other;
  }
  EXPECT_EQ(read_device_records(f.path + "/none").error().kind(), IoErrorKind::NotFound);
}

TEST(MakeFolders, MakesParentsWithTheModeAndRefusesAFile) {
  Folder f;
  ASSERT_TRUE(make_folders(f.path + "/a/b/c", 0700));
  struct stat st{};
  // Looks at "b", a parent, to show that the mode goes to the folders on the way and not just to
  // the last.
  ASSERT_EQ(::stat((f.path + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0700u);
  // A repeated call meets EEXIST at every step and still succeeds.
  ASSERT_TRUE(make_folders(f.path + "/a/b/c", 0700));
  ASSERT_TRUE(replace_file(f.path + "/a/file", "x"));
  // mkdir answers EEXIST for the file as well; the stat that follows tells it from a folder.
  EXPECT_FALSE(make_folders(f.path + "/a/file", 0700));
}

}  // namespace
}  // namespace tarvel::sys
