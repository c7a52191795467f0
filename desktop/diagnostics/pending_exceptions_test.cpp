/*
 * Checks the reading, writing and save cycle of pending exception events against real files in a
 * temporary folder. The fixture freezes the diagnostics clock at a time the tests can move, so age
 * limits and folding can be checked to the second. The first tests feed JSON text straight to the
 * reader or compare the writer's output. The last one drives the process-wide queue, path and hook
 * through a fixed sequence in which each step relies on the state left by the one before.
 */
#include "desktop/diagnostics/pending_exceptions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/diagnostics/diagnostics_clock.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::diagnostics {
namespace {

using settings::Event;

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// rather than the helper.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class PendingExceptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps runs that happen at the same time out of each other's folder.
    folder_ = std::filesystem::temp_directory_path() / fmt::format("tarvel-pending-{}", std::random_device{}());
    std::filesystem::create_directories(folder_);
    now_ = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The callback reads now_ on each call, so changing the member moves both clocks at once.
    // Whole seconds keep the limits exact.
    set_diagnostics_clock([this] {
      return ClockReading{std::chrono::system_clock::time_point(std::chrono::seconds(now_)),
                          std::chrono::steady_clock::time_point(std::chrono::seconds(now_))};
    });
    // The queue is shared by the process, so events left by an earlier test have to go.
    settings::replace_exception_events({});
  }
  void TearDown() override {
    // The installed clock captures this fixture and must be dropped before the fixture is
    // destroyed.
    set_diagnostics_clock({});
    std::filesystem::remove_all(folder_);
  }
  std::vector<Event> read(const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read.
    std::ofstream(folder_ / "p.json", std::ios::binary) << text;
    return read_pending_exceptions(folder_ / "p.json");
  }
  // The count is passed as text so that tests can write a string, a fraction or an out-of-range
  // number. Nothing is escaped.
  std::string event(std::string_view id, std::int64_t at, std::string_view source, std::string_view reason,
                    std::string_view count) {
    return fmt::format(R"({{"id":"{}","at":{},"source":"{}","reason":"{}","count":{}}})", id, at, source, reason, count);
  }

  std::filesystem::path folder_;
  std::int64_t now_ = 0;
};

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

TEST_F(PendingExceptionsTest, WholeFileFaultsLoadAsEmpty) {
  std::string good = event(kId, now_, "core", "unexpected_exit", "1");
  auto list = [](std::string_view items) { return fmt::format("[{}]", items); };
  // Shows that the good element loads by itself, so the empty results below come from the faults.
  ASSERT_EQ(read(list(good)).size(), 1u);
  // Covers a wrong top-level type, broken syntax, counts of the wrong type or range (4294967296 is
  // one past the 32-bit maximum), a missing member, a repeated member, an array of four items and
  // an element that is no event. Where a good element comes first, it must be lost as well.
  for (const std::string& text : {
           std::string(""), std::string("{}"), fmt::format("[{}", good), fmt::format("[{}] x", good),
           list(event(kId, now_, "core", "unexpected_exit", "\"1\"")),
           list(event(kId, now_, "core", "unexpected_exit", "1.0")),
           list(event(kId, now_, "core", "unexpected_exit", "-1")),
           list(event(kId, now_, "core", "unexpected_exit", "4294967296")),
           fmt::format(R"([{},{{"id":"x","at":1,"source":"s","reason":"r"}}])", good),
           fmt::format(R"([{{"id":"{}","at":{},"source":"s","source":"s","reason":"r","count":1}}])", kId, now_),
           fmt::format(R"([["{}",{},"s","r"]])", kId, now_),
           fmt::format("[{},5]", good),
       }) {
    EXPECT_TRUE(read(text).empty()) << text;
  }
  EXPECT_TRUE(read_pending_exceptions(folder_ / "missing.json").empty());
}

TEST_F(PendingExceptionsTest, SingleEventsAreFilteredAndBothShapesRead) {
  std::string upper_id = "0123456789ABCDEF0123456789ABCDEF";
  // The cases sit close to the limits: 30 days is exactly 2592000 seconds and passes, 240 seconds
  // ahead is within the allowed 300 while 360 is not, and 48 characters fit where 49 do not.
  std::vector<std::string> elements = {
      event(kId, now_ - 31 * 86400, "old", "r", "1"),         // 31 days old
      event(kId, now_ - 30 * 86400, "thirty_days", "r", "1"),  // exactly 30 days: kept
      event(kId, now_, "Core", "r", "1"),                      // upper-case letter
      event(kId, now_, "a b", "r", "1"),                       // space
      event(kId.substr(1), now_, "short_id", "r", "1"),
      event(kId, now_, "zero", "r", "0"),
      event(upper_id, now_, "upper_id", "r", "1"),
      event(kId, now_ + 240, "four_minutes", "r", "1"),
      event(kId, now_ + 360, "six_minutes", "r", "1"),
      event(kId, now_, std::string(48, 'a'), "r", "1"),
      event(kId, now_, std::string(49, 'a'), "r", "1"),
      fmt::format(R"({{"id":"{}","at":{},"source":"extra","reason":"r","count":2,"more":true}})", kId, now_),
      fmt::format(R"(["{}",{},"array","r.x_1",3])", kId, now_),
  };
  // Whitespace around the array must not make the file invalid.
  std::string text(" \n[");
  for (std::size_t i = 0; i < elements.size(); ++i) text.append(i ? "," : "").append(elements[i]);
  text += "]\n";
  std::vector<std::string> sources;
  for (const Event& e : read(text)) sources.push_back(e.source);
  // Six of the thirteen survive, in file order, and a rejected neighbour does not affect them.
  EXPECT_EQ(sources, (std::vector<std::string>{"thirty_days", "upper_id", "four_minutes", std::string(48, 'a'), "extra",
                                               "array"}));
}

TEST_F(PendingExceptionsTest, AtMost512EventsLoad) {
  std::string text = "[";
  // Numbered sources show which events survive: the first 512, s0 to s511, rather than the last.
  for (int i = 0; i < 600; ++i) text.append(i ? "," : "").append(event(kId, now_, fmt::format("s{}", i), "r", "1"));
  text += "]";
  std::vector<Event> events = read(text);
  ASSERT_EQ(events.size(), 512u);
  EXPECT_EQ(events.front().source, "s0");
  EXPECT_EQ(events.back().source, "s511");
}

TEST_F(PendingExceptionsTest, TheWrittenFormIsCompactInFieldOrder) {
  EXPECT_EQ(pending_exceptions_text({}), "[]");
  // The writer does not filter: a time of -5 is written although the reader would drop it as too
  // old. Quotes, backslashes and newlines are escaped, while the Chinese text stays as it is.
  EXPECT_EQ(pending_exceptions_text({Event{std::string(kId), -5, "s\"\\", "节点\n", 4294967295u}}),
            fmt::format(R"([{{"id":"{}","at":-5,"source":"s\"\\","reason":"节点\n","count":4294967295}}])", kId));
}

// The queue, the pending path and the hook are the process's: one test walks them through.
TEST_F(PendingExceptionsTest, SaveLoadRecordAndSaveAgain) {
  // Has to be in place before the load, which takes its path from the data folder once and keeps
  // it.
  settings::ScopedDataDirOverride data(folder_);
  std::filesystem::path file = folder_ / "pending-exceptions.json";
  // Recorded before the hook exists, so only the load's count of already queued events can mark it
  // as unsaved.
  settings::record_exception("before_load", "r");
  save_pending_exceptions();
  EXPECT_FALSE(std::filesystem::exists(file)) << "a save before any load writes nothing";

  std::string stored = fmt::format("[{}]", event(kId, now_ - 100, "from_file", "r", "7"));
  std::ofstream(file, std::ios::binary) << stored;
  load_pending_exceptions();
  std::vector<Event> events = settings::exception_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].source, "from_file");
  EXPECT_EQ(events[1].source, "before_load");

  // Recording through the hook uses the diagnostics clock: 59 s folds, 60 s does not.
  settings::record_exception("check.exit_guard", "exit_mismatch");
  // The window runs from the stored event's time, not from the latest repeat. With the first at T,
  // the one at T+59 raises its count to 2; the one at T+60 starts a new event although the last
  // repeat was a second earlier.
  now_ += 59;
  settings::record_exception("check.exit_guard", "exit_mismatch");
  now_ += 1;
  settings::record_exception("check.exit_guard", "exit_mismatch");
  events = settings::exception_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].count, 2u);
  EXPECT_EQ(events[3].count, 1u);
  EXPECT_EQ(events[3].at, events[2].at + 60);

  save_pending_exceptions();
  EXPECT_EQ(read_file(file), pending_exceptions_text(events));
  EXPECT_TRUE(read_file(file).starts_with(fmt::format(R"([{{"id":"{}","at":)", kId))) << read_file(file);

  // Nothing recorded since: the file is left alone.
  std::ofstream(file, std::ios::binary) << "left alone";
  save_pending_exceptions();
  EXPECT_EQ(read_file(file), "left alone");

  // A failed write keeps the flag, so a later save writes without a new recording.
  settings::record_exception("desktop", "unclean_exit");
  std::filesystem::remove(file);
  // A directory with something in it stands where the file should go, so the write cannot replace
  // it.
  std::filesystem::create_directories(file / "blocker");
  save_pending_exceptions();
  EXPECT_TRUE(std::filesystem::is_directory(file));
  std::filesystem::remove_all(file);
  // Nothing was recorded since the failed save, so this write happens only because the flag was
  // set again.
  save_pending_exceptions();
  EXPECT_EQ(read_file(file), pending_exceptions_text(settings::exception_events()));

  // A second load changes nothing.
  std::ofstream(file, std::ios::binary) << stored;
  // The stored file holds one event, so a load that read it again would make the queue grow by
  // one.
  std::size_t held = settings::exception_events().size();
  load_pending_exceptions();
  EXPECT_EQ(settings::exception_events().size(), held);
  // Takes out the process-wide hook that the load installed, so it does not stay active after this
  // test.
  settings::install_exception_hook({});
}

}  // namespace
}  // namespace tarvel::diagnostics
