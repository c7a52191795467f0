/*
 * Feeds the log file logger records with hand-made times, then compares what stands in the log and
 * in its numbered older files. The fixture gives a test a random folder of its own, with the log
 * in a subfolder that does not exist yet. Folding and roll-over follow the clock readings passed
 * in and the files' sizes and times, so a test moves the clock instead of sleeping. The tests of
 * dying threads and signals run the failing code in a child process, which writes the log before
 * it ends; the parent then reads the file that is left behind.
 */
#include "desktop/diagnostics/app_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/sync/named_thread.h"
#include "desktop/diagnostics/failure_hook.h"
#include "desktop/diagnostics/system_facts.h"
#include "desktop/settings/data_dir.h"
#include "desktop/platform/utf16.h"
#include "tests/helpers/sanitizers.h"

namespace tarvel::diagnostics {
namespace {

using std::chrono::seconds;

// Reads in binary mode so that CR LF reaches the tests unchanged. A missing file reads as an empty
// string, so a comparison fails with an empty side instead of an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The log's lines without their CR LF; a line end other than CR LF fails the test.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "unterminated line in " << text;
    // EXPECT_NE only records the failure and carries on, so the loop has to stop here: there is no
    // line end to step over.
    if (end == std::string::npos) break;
    std::string line = text.substr(at, end - at);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    lines.push_back(line);
    at = end + 2;
  }
  return lines;
}

// A hand-moved clock on whole seconds; local time is UTC in these tests.
struct TestClock {
  std::chrono::system_clock::time_point system;
  // The steady clock's starting point is arbitrary; only the differences between readings count.
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};

  explicit TestClock(std::int64_t unix) : system(seconds(unix)) {}
  ClockReading now() const { return {system, steady}; }
  // Both clocks must move together: the repeat window starts from a steady time (first_seen),
  // while the printed times and the date come from the system clock.
  void advance(std::int64_t s) {
    system += seconds(s);
    steady += seconds(s);
  }
};

// The name is the UTC time it stands for, 2025-03-01 10:00:00; SetUp puts the process in UTC, so
// the expected lines show the same hour.
constexpr std::int64_t k20250301T100000 = 1740823200;

// The setup makes folder_ but not its "logs" subfolder, so a test that opens the logger also
// relies on open() to create folders. Tests that place files there beforehand create the subfolder
// themselves.
class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    folder_ = std::filesystem::temp_directory_path() / fmt::format("tarvel-app-log-{}", std::random_device{}());
    std::filesystem::create_directories(folder_);
    path_ = folder_ / "logs" / "tarvel.log";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Appends the number to the whole file name, so 1 gives tarvel.log.1 and the .log stays in the
  // middle.
  std::filesystem::path numbered(int n) const {
    std::filesystem::path p = path_;
    p += fmt::format(".{}", n);
    return p;
  }
  // Sets a file's age by hand. A logger that opens an existing file takes that file's day from its
  // modification time, so tests must set it to match or to miss the test clock's day.
  void set_mtime(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
  }

  std::filesystem::path folder_;
  std::filesystem::path path_;
};

// The five writes fall at 10:00:00 to 10:00:40, so the first is written and four are counted. The
// new text at 10:00:50 brings out the summary before itself: the summary is stamped with the time
// of the write that caused it and names 10:00:40 as the last repeat. The expected target also
// shows the crate-style "tarvel_lib::" turned into "tarvel." with dots between the parts.
TEST_F(AppLogTest, RepeatsAreFoldedIntoOneSummaryLine) {
  AppLogger logger(path_);
  ASSERT_TRUE(logger.open());
  TestClock clock(k20250301T100000);
  for (int i = 0; i < 5; ++i) {
    logger.write(log::Level::Warning, "tarvel_lib::checks::traffic", "出口异常 203.0.113.9", clock.now());
    clock.advance(10);
  }
  logger.write(log::Level::Warning, "tarvel_lib::checks::traffic", "新消息", clock.now());
  logger.write(log::Level::Debug, "tarvel_lib::checks::traffic", "调试文本", clock.now());
  std::string text = read_file(path_);
  EXPECT_EQ(lines_of(text), (std::vector<std::string>{
                                "2025-03-01 10:00:00,000 WARNING tarvel.checks.traffic: 出口异常 203.0.113.9",
                                "2025-03-01 10:00:50,000 WARNING tarvel.checks.traffic: 以上消息又重复 4 次，最后一次 "
                                "10:00:40：出口异常 203.0.113.9",
                                "2025-03-01 10:00:50,000 WARNING tarvel.checks.traffic: 新消息"}));
  EXPECT_EQ(text.find("调试文本"), std::string::npos);
}

// Walks through what counts as a repeat. Texts that share the part before "：" displace each other,
// and a displaced text gets a summary only if it was repeated: the first A has one repeat and gets
// one, B has none and gets none. The second flush adds no line, because the first one emptied the
// list.
TEST_F(AppLogTest, KeysLevelsTargetsWindowAndFlush) {
  AppLogger logger(path_);
  ASSERT_TRUE(logger.open());
  TestClock clock(k20250301T100000);
  auto warn = [&](std::string_view target, std::string_view message) {
    logger.write(log::Level::Warning, target, message, clock.now());
  };
  // One key, two messages in turn: never repeats of each other; each change summarises.
  warn("t", "失败：A");
  warn("t", "失败：A");
  warn("t", "失败：B");
  warn("t", "失败：A");
  // The same text in another level or target is a new message.
  logger.write(log::Level::Error, "t", "失败：A", clock.now());
  warn("u", "失败：A");
  // Repeated every minute: written again once the window from the first occurrence ends.
  for (int i = 0; i < 11; ++i) {
    // The writes fall at 0, 60, up to 600 seconds. The one at 0 is written, those at 60 to 540
    // make nine repeats, and the one at 600 is already outside the window. The write after the
    // loop, at 660 seconds, is the first repeat of the new entry, and the flush reports it.
    warn("w", "每分钟");
    clock.advance(60);
  }
  warn("w", "每分钟");
  logger.flush(clock.now());
  logger.flush(clock.now());
  std::vector<std::string> lines = lines_of(read_file(path_));
  std::vector<std::string> messages;
  // The time takes 23 characters and a space, so 24 is where the level begins.
  for (const std::string& line : lines) messages.push_back(line.substr(24));
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "WARNING t: 失败：A",
                          "WARNING t: 以上消息又重复 1 次，最后一次 10:00:00：失败：A",
                          "WARNING t: 失败：B",
                          "WARNING t: 失败：A",
                          "ERROR t: 失败：A",
                          "WARNING u: 失败：A",
                          "WARNING w: 每分钟",
                          // At 600 s the entry expires: its summary, then the record as new.
                          "WARNING w: 以上消息又重复 9 次，最后一次 10:09:00：每分钟",
                          "WARNING w: 每分钟",
                          "WARNING w: 以上消息又重复 1 次，最后一次 10:11:00：每分钟",
                      }));
}

// The list holds 64 entries, so the 65th message, m64, pushes out m0, which has no repeats and
// leaves no line. Entries leave in the order they came in, not by last use: m2 has just been
// repeated and is still the next to go. That makes 65 first lines, then m0, the summary of m2 and
// m1, 68 in all.
TEST_F(AppLogTest, SixtyFiveMessagesDropTheOldestSilently) {
  AppLogger logger(path_);
  ASSERT_TRUE(logger.open());
  TestClock clock(k20250301T100000);
  // Distinct keys, so that no message replaces another.
  auto message = [](int i) { return fmt::format("m{}：x", i); };
  for (int i = 0; i < 65; ++i) logger.write(log::Level::Info, "t", message(i), clock.now());
  // m0 has left the list and is new again, pushing m1 out; m2 is still there and counts;
  // m1, new again, pushes m2 out with its summary.
  for (int i : {0, 2, 1}) logger.write(log::Level::Info, "t", message(i), clock.now());
  logger.flush(clock.now());
  std::vector<std::string> lines = lines_of(read_file(path_));
  ASSERT_EQ(lines.size(), 68u);
  EXPECT_EQ(lines[65].substr(24), "INFO t: m0：x");
  EXPECT_EQ(lines[66].substr(24), "INFO t: 以上消息又重复 1 次，最后一次 10:00:00：m2：x");
  EXPECT_EQ(lines[67].substr(24), "INFO t: m1：x");
}

TEST_F(AppLogTest, RollsOverAtLocalMidnight) {
  AppLogger logger(path_);
  ASSERT_TRUE(logger.open());
  // Adds 13:59:59 to ten o'clock. The two seconds added below then cross midnight, so the date
  // alone causes the roll-over; the file is far below the size limit.
  TestClock clock(k20250301T100000 + 13 * 3600 + 59 * 60 + 59);  // 23:59:59
  logger.write(log::Level::Info, "tarvel", "前一天", clock.now());
  clock.advance(2);
  logger.write(log::Level::Info, "tarvel", "第二天", clock.now());
  EXPECT_EQ(lines_of(read_file(numbered(1))), std::vector<std::string>{"2025-03-01 23:59:59,000 INFO tarvel: 前一天"});
  EXPECT_EQ(lines_of(read_file(path_)), std::vector<std::string>{"2025-03-02 00:00:01,000 INFO tarvel: 第二天"});
}

// The log names the user's routes, nodes and ports: a new folder and every file it makes,
// the one after a roll-over too, are the user's alone.
TEST_F(AppLogTest, NewFoldersAndFilesAreTheUsersAlone) {
  // Uses lstat so that a link would show its own mode, and keeps the set-id and sticky bits in the
  // comparison. A missing path gives 0, which matches none of the expected modes.
  auto mode = [](const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  // With this mask, folders and files made with the usual default modes would come out as 0755 and
  // 0644. The stricter modes expected below must therefore come from the logger and not from the
  // environment. The mask belongs to the whole process, so the old one is put back at the end.
  const mode_t before = ::umask(022);
  path_ = folder_ / "new" / "logs" / "tarvel.log";
  AppLogger logger(path_);
  ASSERT_TRUE(logger.open());
  EXPECT_EQ(mode(folder_ / "new"), 0700u);
  EXPECT_EQ(mode(path_.parent_path()), 0700u);
  EXPECT_EQ(mode(path_), 0600u);
  TestClock clock(k20250301T100000);
  logger.write(log::Level::Info, "tarvel", "前一天", clock.now());
  clock.advance(24 * 3600);
  logger.write(log::Level::Info, "tarvel", "第二天", clock.now());
  ASSERT_TRUE(std::filesystem::exists(numbered(1)));
  EXPECT_EQ(mode(numbered(1)), 0600u);
  EXPECT_EQ(mode(path_), 0600u);
  ::umask(before);
}

// The line is 40 bytes long with its CR LF. A file of 999,959 bytes is filled to exactly 999,999,
// the limit, and stays; one of 999,960 would reach 1,000,000, so it is moved to .1 and the line
// starts a new file.
TEST_F(AppLogTest, RollsOverWhenTheNextLineWouldPassTheSizeLimit) {
  const std::string line = "2025-03-01 10:00:00,000 INFO tarvel: x\r\n";
  for (std::uint64_t before : {AppLogger::kMaxSize - line.size(), AppLogger::kMaxSize - line.size() + 1}) {
    std::filesystem::remove_all(path_.parent_path());
    std::filesystem::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << std::string(before - 2, 'a') << "\r\n";
    TestClock clock(k20250301T100000);
    // Puts the file on the same day as the record, so that only its size can cause a roll-over.
    set_mtime(path_, clock.system);
    AppLogger logger(path_);
    ASSERT_TRUE(logger.open());
    logger.write(log::Level::Info, "tarvel", "x", clock.now());
    bool rolled = before + line.size() > AppLogger::kMaxSize;
    EXPECT_EQ(std::filesystem::exists(numbered(1)), rolled) << before;
    EXPECT_EQ(std::filesystem::file_size(path_), rolled ? line.size() : AppLogger::kMaxSize) << before;
  }
}

// Rolling over an empty file would gain nothing, so a line longer than the limit is written whole
// into it. The file is then past the limit, and the next line, however short, moves it to .1.
TEST_F(AppLogTest, AnOverlongLineGoesIntoAnEmptyFileAndTheNextOneRollsOver) {
  AppLogger logger(path_);
  ASSERT_TRUE(logger.open());
  TestClock clock(k20250301T100000);
  logger.write(log::Level::Info, "tarvel", std::string(AppLogger::kMaxSize + 10, 'z'), clock.now());
  EXPECT_FALSE(std::filesystem::exists(numbered(1)));
  logger.write(log::Level::Info, "tarvel", "next", clock.now());
  EXPECT_GT(std::filesystem::file_size(numbered(1)), AppLogger::kMaxSize);
  EXPECT_EQ(lines_of(read_file(path_)).size(), 1u);
}

TEST_F(AppLogTest, FourteenOlderFilesShiftAndStaleOnesAreRemoved) {
  std::filesystem::create_directories(path_.parent_path());
  TestClock clock(k20250301T100000);
  std::ofstream(path_) << "current\r\n";
  set_mtime(path_, clock.system - std::chrono::hours(24));  // yesterday: the next line rolls over
  for (int n = 1; n <= 14; ++n) {
    std::ofstream(numbered(n)) << "file " << n;
    // The fifth file is eight days old, the sixth six days and the others one hour. The test thus
    // places the age limit between six and eight days, without fixing it more closely.
    set_mtime(numbered(n), clock.system - std::chrono::hours(n == 5 ? 8 * 24 : n == 6 ? 6 * 24 : 1));
  }
  set_mtime(numbered(7), clock.system + std::chrono::hours(8 * 24));  // in the future: kept
  AppLogger logger(path_);
  ASSERT_TRUE(logger.open());
  logger.write(log::Level::Info, "tarvel", "x", clock.now());
  EXPECT_EQ(read_file(numbered(1)), "current\r\n");
  EXPECT_EQ(read_file(numbered(14)), "file 13");
  EXPECT_EQ(read_file(numbered(2)), "file 1");
  // The former fifth (eight days old) is gone; the sixth (six days) and the future one stay.
  EXPECT_FALSE(std::filesystem::exists(numbered(6)));
  EXPECT_EQ(read_file(numbered(7)), "file 6");
  EXPECT_EQ(read_file(numbered(8)), "file 7");
}

TEST_F(AppLogTest, MultiLineMessagesContinueOnBareLines) {
  AppLogger logger(path_);
  ASSERT_TRUE(logger.open());
  // The message mixes CR LF and a bare LF: the first must not become CR CR LF, and the second must
  // gain its CR. The target "tarvel_lib" alone is shown as "tarvel".
  logger.write(log::Level::Error, "tarvel_lib", "one\r\ntwo\nthree", TestClock(k20250301T100000).now());
  EXPECT_EQ(read_file(path_), "2025-03-01 10:00:00,000 ERROR tarvel: one\r\ntwo\r\nthree\r\n");
}

TEST_F(AppLogTest, WithoutAFileRecordsAreDropped) {
  // A file where the logs folder should be: no folder, no file, nothing written.
  std::ofstream(folder_ / "logs") << "not a folder";
  AppLogger logger(path_);
  EXPECT_FALSE(logger.open());
  logger.write(log::Level::Error, "tarvel", "lost", TestClock(k20250301T100000).now());
  logger.flush(TestClock(k20250301T100000).now());
  EXPECT_EQ(read_file(folder_ / "logs"), "not a folder");
}

// Builds a string value as the registry stores it: UTF-16 little endian with a two-byte
// terminator, under type 1, the registry's REG_SZ.
platform::RawValue text_value(std::string_view text) {
  std::vector<std::uint8_t> bytes = platform::utf16le_bytes(text);
  bytes.push_back(0);
  bytes.push_back(0);
  return platform::RawValue{bytes, 1};
}

// The table shows that the build is appended as it was written, sign included, while its number
// decides the name. 22631 and +22000 turn "Windows 10 " into "Windows 11 "; 19045 does not, and
// neither does 99999999999, which is too large for 32 bits. A product name of just "Windows 10"
// stays, because the text looked for ends in a space.
TEST_F(AppLogTest, WindowsVersionTextFromTheLocalMachineHive) {
  constexpr std::string_view key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  struct Case {
    std::optional<std::string> product;
    std::optional<std::string> build;
    std::string text;
  } cases[] = {
      {"Windows 10 Pro", "22631", "Windows 11 Pro-22631"},
      {"Windows 10 Pro", "+22000", "Windows 11 Pro-+22000"},
      {"Windows 10 Pro", "19045", "Windows 10 Pro-19045"},
      {"Windows 10 Pro", "99999999999", "Windows 10 Pro-99999999999"},
      {"Windows 10 Pro", std::nullopt, "Windows 10 Pro"},
      {std::nullopt, "22631", "windows-22631"},
      {"Windows 10", "22631", "Windows 10-22631"},
  };
  for (const auto& c : cases) {
    std::filesystem::path hives = folder_ / "hives";
    std::filesystem::remove_all(hives);
    platform::RegistryStore registry(platform::hive_files_in(hives));
    // An unrelated value makes the key exist in each case, so a case without a product name or
    // build tests a missing value and not a missing key.
    ASSERT_TRUE(registry.set_value(platform::Hive::LocalMachine, key, "Other", text_value("x"), true));
    if (c.product) {
      ASSERT_TRUE(registry.set_value(platform::Hive::LocalMachine, key, "ProductName", text_value(*c.product)));
    }
    if (c.build) {
      ASSERT_TRUE(registry.set_value(platform::Hive::LocalMachine, key, "CurrentBuildNumber", text_value(*c.build)));
    }
    EXPECT_EQ(windows_version_text(registry), c.text) << c.text;
  }
  // A build number that is no text counts as missing.
  platform::RegistryStore registry(platform::hive_files_in(folder_ / "hives"));
  // This reuses the hives left by the last case, whose product name is "Windows 10"; only the
  // build is overwritten, with a value that is not text. Another case at the end of the table
  // would change the text expected here.
  ASSERT_TRUE(registry.set_value(platform::Hive::LocalMachine, key, "CurrentBuildNumber", platform::RawValue{{1, 0, 0, 0}, 4}));
  EXPECT_EQ(windows_version_text(registry), "Windows 10");
  EXPECT_EQ(windows_version_text(platform::RegistryStore(platform::hive_files_in(folder_ / "none"))), system_name_text());
}

TEST_F(AppLogTest, TheStartLineShowsTheDataFolderUnderTheProfile) {
  const char* home = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer hold after the setenv below.
  std::string saved_home = home != nullptr ? home : "";
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", folder_.c_str(), 1);
  std::string line = start_line(true, (folder_ / "data").string());
  ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_TRUE(line.starts_with("Tarvel ")) << line;
  EXPECT_NE(line.find(" 启动 · Native · "), std::string::npos) << line;
  EXPECT_NE(line.find(" · 管理员=True · 数据目录=%USERPROFILE%/data"), std::string::npos) << line;
}

enum class Fault { ThreadThrows, MainTerminates, ThreadFaults };

// The pointer is itself volatile, so the compiler cannot assume that it is null, and it points to
// a volatile int, so the write cannot be dropped.
void write_through_null() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

// The hook's record, from a child process that dies of it.
std::string failure_record(const std::filesystem::path& path, Fault fault) {
  // The statement runs only in the child, so each call gets a fresh static logger there. Being
  // static, it can be used by the hook's lambda without a capture. The fixed clock makes the
  // record's first line predictable, and the empty pattern accepts whatever the child prints as it
  // dies.
  EXPECT_DEATH(
      {
        static AppLogger logger(path);
        logger.open();
        install_failure_hook([](log::Level level, std::string_view message) {
          logger.write(level, "tarvel", message, TestClock(k20250301T100000).now());
        });
        if (fault == Fault::MainTerminates) {
          // Terminating inside the handler keeps the exception current, which is how its text
          // "boom" can still be had for the record.
          try {
            throw std::runtime_error("boom");
          } catch (...) {
            std::terminate();
          }
        }
        // A thread without the named threads' guard, so the fault reaches the hook.
        std::thread thread([fault] {
          sync::set_current_thread_name("tarvel-crash-report");
          if (fault == Fault::ThreadThrows) throw std::runtime_error("boom");
          write_through_null();
        });
        thread.join();
      },
      "");
  return read_file(path);
}

TEST_F(AppLogTest, AThreadThatDiesLeavesItsLastWords) {
  std::vector<std::string> lines = lines_of(failure_record(path_, Fault::ThreadThrows));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "2025-03-01 10:00:00,000 ERROR tarvel: 线程 tarvel-crash-report 中未处理的异常");
  EXPECT_TRUE(lines[1].starts_with("panicked at ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(":")) << lines[1];
  EXPECT_EQ(lines[2], "boom");

  // The logger appends to a file it finds, so without this the first record would still stand at
  // the top and lines[0] would be the wrong one.
  std::filesystem::remove(path_);
  lines = lines_of(failure_record(path_, Fault::MainTerminates));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "2025-03-01 10:00:00,000 CRITICAL tarvel: 未处理的异常");
  EXPECT_TRUE(lines[1].starts_with("panicked at ")) << lines[1];
  EXPECT_EQ(lines[2], "boom");
}

// A fault caught at a named thread's top is recorded in the failure's layout, and the
// process goes on.
TEST_F(AppLogTest, AGuardedThreadsFaultIsRecordedInTheFailureLayout) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer ends a forked child that starts a thread";
#endif
  // The override makes init_logging write to the fixture's path_. Exit code 0 is reached only if
  // the process survives the thread's exception; 2 means that the thread could not be started.
  // _Exit runs no destructors or exit handlers, so the log is flushed by hand before it.
  EXPECT_EXIT(
      {
        settings::ScopedDataDirOverride data{folder_};
        init_logging();
        auto thread = sync::spawn_named("tarvel-faulty", [] { throw std::runtime_error("boom"); });
        if (!thread) std::_Exit(2);
        thread->join();
        flush_log();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  std::vector<std::string> lines = lines_of(read_file(path_));
  // This run uses the real clock and writes a start line first, so the record is searched for by
  // how its first line ends.
  auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with(" ERROR tarvel: 线程 tarvel-faulty 中未处理的异常");
  });
  ASSERT_NE(first, lines.end()) << read_file(path_);
  ASSERT_GE(lines.end() - first, 4) << read_file(path_);
  // The body's frames are unwound before the catch: where it threw is not known.
  EXPECT_EQ(first[1], "panicked at ?:");
  EXPECT_EQ(first[2], "boom");
  // The trace names this program (a sanitizer's thread start may stand above it).
  auto trace_end = lines.end() - first > 64 ? first + 64 : lines.end();
  EXPECT_TRUE(std::any_of(first + 3, trace_end,
                          [](const std::string& line) { return line.find("tarvel_diagnostics_test") != std::string::npos; }))
      << read_file(path_);
}

// A sanitizer's own handler takes the signal first or reports the handler's calls.
#if !defined(TARVEL_SANITIZED)
TEST_F(AppLogTest, AFaultThatIsNoExceptionLeavesTheSameRecordAndStillEndsTheProcess) {
  std::vector<std::string> lines = lines_of(failure_record(path_, Fault::ThreadFaults));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "2025-03-01 10:00:00,000 ERROR tarvel: 线程 tarvel-crash-report 中未处理的异常");
  // Where: the module and the faulting instruction's offset in it.
  EXPECT_TRUE(lines[1].starts_with("panicked at tarvel_diagnostics_test+0x")) << lines[1];
  EXPECT_EQ(lines[2], "signal 11 (SIGSEGV)");
  EXPECT_FALSE(lines[3].empty());

  // The default action still follows: the process ends by the signal, as without the hook.
  EXPECT_EXIT(
      {
        install_failure_hook([](log::Level, std::string_view) {});
        write_through_null();
      },
      testing::KilledBySignal(SIGSEGV), "");
  // A raised signal does not come back when its handler returns, unlike a faulting instruction
  // that runs again. This case therefore needs the hook to bring about the default action itself.
  EXPECT_EXIT(
      {
        install_failure_hook([](log::Level, std::string_view) {});
        ::raise(SIGBUS);
      },
      testing::KilledBySignal(SIGBUS), "");
}
#endif

// The main thread's heading leaves out the thread name. An empty message loses its line, and the
// colon after the place goes with it.
TEST(FailureMessage, LayoutForBothKindsOfThread) {
  EXPECT_EQ(failure_message(false, "tarvel-exit-monitor", "f.cpp:1:2", "boom", "#0\n#1"),
            "线程 tarvel-exit-monitor 中未处理的异常\npanicked at f.cpp:1:2:\nboom\n#0\n#1");
  EXPECT_EQ(failure_message(true, "main", "?", "", "#0"), "未处理的异常\npanicked at ?\n#0");
}

}  // namespace
}  // namespace tarvel::diagnostics
