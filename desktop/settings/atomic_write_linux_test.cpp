/*
 * Exercises the writers on a real file system, in a temporary folder of its own for each test.
 * Success is judged by content, by modes and by the number of entries left in the folder, which
 * would reveal a forgotten temporary file. The failure tests check that the old content survives
 * and that the message names the right path. The last test kills a writing process again and again
 * to show that the target stays whole.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/settings/atomic_write.h"
#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test name keep parallel runs apart; a leftover from an earlier
    // run with the same number is removed first.
    dir_ = fs::temp_directory_path() / ("tarvel-atomic-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // One test takes write permission away from "locked", and without it the file inside could not
    // be deleted. The error code absorbs the case where the folder does not exist.
    fs::permissions(dir_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::size_t entries(const fs::path& folder) const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  fs::path dir_;
};

TEST_F(AtomicWrite, CreatesFoldersOwnerOnlyAndLeavesNoTemporaryFile) {
  fs::path target = dir_ / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_file_atomically(target, "one").has_value());
  // The first write creates the folders and the target; this one finds both in place and has to
  // replace the content.
  ASSERT_TRUE(write_file_atomically(target, "two").has_value());
  EXPECT_EQ(read(target), "two");
  EXPECT_EQ(entries(target.parent_path()), 1u);
  // A usual umask such as 022 takes nothing from 0600 or 0700, so the modes can be compared
  // exactly.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(AtomicWrite, BareFileNameUsesTheCurrentFolder) {
  fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto r = write_file_atomically("bare.txt", "x");
  // The current folder belongs to the whole process, so it is restored before an assertion can
  // leave the test.
  fs::current_path(before);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(read(dir_ / "bare.txt"), "x");
}

TEST_F(AtomicWrite, FailuresKeepTheOldContent) {
  // Over a folder: the move fails, the folder and its content stay, no temporary remains.
  fs::create_directories(dir_ / "target" / "inner");
  std::ofstream(dir_ / "target" / "inner" / "keep") << "kept";
  auto over_dir = write_file_atomically(dir_ / "target", "new");
  ASSERT_FALSE(over_dir.has_value());
  // Moving a file onto a folder gives EISDIR, which has no code of its own.
  EXPECT_EQ(over_dir.error().code, ErrorCode::io_error);
  EXPECT_EQ(read(dir_ / "target" / "inner" / "keep"), "kept");
  // The single entry is "target" itself, so the temporary file was removed after the failed move.
  EXPECT_EQ(entries(dir_), 1u);

  // A folder we may not write into: the temporary file cannot be made.
  fs::create_directories(dir_ / "locked");
  std::ofstream(dir_ / "locked" / "f") << "old";
  fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  // Root is not held back by permission bits, so the write would succeed there.
  if (::geteuid() != 0) {
    auto locked = write_file_atomically(dir_ / "locked" / "f", "new");
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().code, ErrorCode::permission_denied);
    // The quoted path is the folder alone here, with no temporary name after it.
    EXPECT_TRUE(locked.error().message.ends_with(" at path \"" + (dir_ / "locked").string() + "\""))
        << locked.error().message;
    EXPECT_EQ(read(dir_ / "locked" / "f"), "old");
  }

  // A file where a folder should be.
  std::ofstream(dir_ / "plain") << "p";
  // mkdir answers EEXIST for the file "plain", and the type check after the loop turns that into
  // ENOTDIR, before a temporary file is tried.
  auto under_file = write_file_atomically(dir_ / "plain" / "x.json", "new");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(read(dir_ / "plain"), "p");
}

// A failure to make the temporary file names the file the system tried: here a folder whose
// path leaves no room for the temporary name.
TEST_F(AtomicWrite, ATemporaryFileThatCannotBeMadeIsNamed) {
  // Below PATH_MAX (4096 with its NUL), but not with "/tmpXXXXXX" after it.
  fs::path folder = dir_;
  // Each round adds a slash and up to 200 characters, which stays under the 255-byte limit for one
  // name. From 4000 the last part gets 89 characters, so the path ends at 4000 + 1 + 89 = 4090.
  while (folder.native().size() + 2 <= 4090) {
    folder /= std::string(std::min<std::size_t>(200, 4090 - folder.native().size() - 1), 'd');
  }
  // The smallest length that must fail: 4086 plus the ten characters of "/tmpXXXXXX" is 4096, and
  // the closing NUL makes it 4097. At 4085 the name would still fit.
  ASSERT_GE(folder.native().size(), 4086u);
  ASSERT_LE(folder.native().size(), 4090u);
  fs::create_directories(folder);
  auto r = write_file_atomically(folder / "f", "new");
  ASSERT_FALSE(r.has_value());
  // A path that is too long gives ENAMETOOLONG, which falls to io_error.
  EXPECT_EQ(r.error().code, ErrorCode::io_error);
  const std::string& message = r.error().message;
  const std::string lead = " at path \"" + folder.string() + "/tmp";
  std::size_t at = message.rfind(lead);
  ASSERT_NE(at, std::string::npos) << message;
  std::string name = message.substr(at + lead.size());
  // Six random characters and the closing quote.
  ASSERT_EQ(name.size(), 7u) << message;
  EXPECT_EQ(name.back(), '"') << message;
  name.pop_back();
  // The message must show the name that was tried, not the unfilled template.
  EXPECT_NE(name, "XXXXXX") << message;
  EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      << message;
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(AtomicWrite, JsonFileIsPythonText) {
  fs::path target = dir_ / "data" / "ui.json";
  ASSERT_TRUE(write_json_file_atomically(target, test::parse(R"({"old": 1})")).has_value());
  ASSERT_TRUE(write_json_file_atomically(target, test::parse(R"({"a": [1, 2], "b": "é"})")).has_value());
  std::string text = read(target);
  EXPECT_EQ(text, "{\"a\": [1, 2], \"b\": \"\xC3\xA9\"}");
  // 24 bytes for 23 characters, because "é" takes two; a final line feed would make it 25.
  EXPECT_EQ(text.size(), 24u);
  EXPECT_EQ(entries(target.parent_path()), 1u);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AtomicWrite, KilledWriterLeavesOneWholeVersion) {
  // A writer killed at random moments must leave the target as one complete version.
  fs::path target = dir_ / "settings.json";
  // The lengths and the endings differ, so a shortened file or a mixture of the two matches
  // neither.
  const std::string versions[] = {std::string(200000, 'a') + "end-a", std::string(150000, 'b') + "end-b"};
  ASSERT_TRUE(write_file_atomically(target, versions[0]).has_value());
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        // _exit leaves the child without running the test framework's shutdown. It counts as a
        // normal exit, so the WIFSIGNALED check in the parent exposes a failed write.
        if (!write_file_atomically(target, versions[i % 2]).has_value()) ::_exit(3);
      }
    }
    // Waits 0 to 2999 microseconds, so the kill can land at different points of the write. The
    // seed fixes the delays, but the scheduler still moves the exact moment.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on round " << round;
    std::string now = read(target);
    ASSERT_TRUE(now == versions[0] || now == versions[1]) << "round " << round << ": " << now.size() << " bytes";
  }
  // Temporary files of killed writers may remain; each is one of ours, never the target.
  for (const auto& e : fs::directory_iterator(dir_)) {
    // A killed writer cannot clean up, so leftovers are allowed as long as they carry the default
    // prefix "tmp".
    if (e.path() != target) {
      EXPECT_EQ(e.path().filename().string().substr(0, 3), "tmp");
    }
  }
}

}  // namespace
}  // namespace tarvel::settings
