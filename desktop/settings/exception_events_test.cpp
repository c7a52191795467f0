/*
 * Checks how reports are folded, bounded, prepended and handed to a hook. Most tests pass explicit
 * times to record_exception_at, so the one-minute window is tested without waiting; the hook and
 * thread tests go through record_exception and the real clock. The queue is shared by the whole
 * process, so the fixture empties it before and after each test.
 */
#include "desktop/settings/exception_events.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace tarvel::settings {
namespace {

struct ExceptionEvents : ::testing::Test {
  void SetUp() override { replace_exception_events({}); }
  void TearDown() override { replace_exception_events({}); }
};

TEST_F(ExceptionEvents, RepeatsWithinAMinuteOfTheFirstOnlyCount) {
  struct Step {
    const char* source;
    const char* reason;
    std::int64_t at;
  };
  // The window runs from the first report, in either direction of the clock.
  const Step steps[] = {{"core", "unexpected_exit", 1000}, {"core", "unexpected_exit", 1059},
                        {"core", "unexpected_exit", 941},  {"core", "other", 1001},
                        {"core", "unexpected_exit", 1060}, {"corex", "unexpected_exit", 1000}};
  // The reports at 1059 and 941 are 59 seconds from 1000 and join the first event, giving a count
  // of 3. The one at 1060 is exactly 60 away and starts its own, and "corex" shows that a common
  // prefix is no match. Six reports leave four events.
  for (const Step& s : steps) record_exception_at(s.source, s.reason, s.at);
  std::vector<Event> events = exception_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].count, 3u);
  EXPECT_EQ(events[0].at, 1000);
  EXPECT_EQ(events[1].reason, "other");
  EXPECT_EQ(events[2].at, 1060);
  EXPECT_EQ(events[2].count, 1u);
  EXPECT_EQ(events[3].source, "corex");
  for (const Event& e : events) {
    ASSERT_EQ(e.id.size(), 32u);
    // In a version-4 UUID without dashes, digit 12 is the version and digit 16 holds the variant,
    // which is one of 8, 9, a or b.
    EXPECT_EQ(e.id[12], '4');
    EXPECT_NE(std::string("89ab").find(e.id[16]), std::string::npos) << e.id;
  }
  EXPECT_NE(events[0].id, events[1].id);
}

TEST_F(ExceptionEvents, TheNewestMatchCountsAndTheQueueKeepsTheLast512) {
  // Two events of one pair a minute apart: a repeat joins the newer one.
  record_exception_at("a", "b", 0);
  record_exception_at("a", "b", 100);
  // Only 1 second from the event at 100 but 101 from the one at 0.
  record_exception_at("a", "b", 101);
  std::vector<Event> events = exception_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].count, 1u);
  EXPECT_EQ(events[1].count, 2u);

  replace_exception_events({});
  // Each reason is different, so nothing folds; the 513th report pushes out r0.
  for (int i = 0; i < 513; ++i) record_exception_at("s", fmt::format("r{}", i), 0);
  events = exception_events();
  ASSERT_EQ(events.size(), kMaxExceptionEvents);
  EXPECT_EQ(events.front().reason, "r1");
  EXPECT_EQ(events.back().reason, "r512");
}

TEST_F(ExceptionEvents, PrependedEventsGoAheadAndTheFrontIsTrimmed) {
  record_exception_at("live", "a", 100);
  record_exception_at("live", "b", 100);
  std::vector<Event> read;
  for (int i = 0; i < 600; ++i) read.push_back(Event{fmt::format("{:032x}", i), 50, "file", fmt::format("r{}", i), 1});
  EXPECT_EQ(prepend_exception_events(read), 2u);
  std::vector<Event> events = exception_events();
  ASSERT_EQ(events.size(), kMaxExceptionEvents);
  // 602 events: the 90 oldest of the file are gone, the live ones stay last.
  EXPECT_EQ(events.front().reason, "r90");
  EXPECT_EQ(events[events.size() - 3].reason, "r599");
  EXPECT_EQ(events[events.size() - 2].reason, "a");
  EXPECT_EQ(events.back().reason, "b");
  // A prepended pair still folds the live repeats into the newest matching event.
  record_exception_at("live", "b", 110);
  // The report at 110 is 10 seconds after the live event at 100, so it raises that count to 2.
  EXPECT_EQ(exception_events().back().count, 2u);
}

TEST_F(ExceptionEvents, TheCountStopsAtItsLargestValue) {
  // The repeat at 60 falls inside the window of the event at 50. Comparing the whole list shows
  // that the count did not wrap and that no second event was added.
  Event full{"0123456789abcdef4123456789abcdef", 50, "s", "r", std::numeric_limits<std::uint32_t>::max()};
  replace_exception_events({full});
  record_exception_at("s", "r", 60);
  EXPECT_EQ(exception_events(), std::vector<Event>{full});
}

TEST_F(ExceptionEvents, AnInstalledHookTakesTheReportsOver) {
  std::vector<std::string> seen;
  install_exception_hook([&](std::string_view s, std::string_view r) { seen.push_back(std::string(s) + "/" + std::string(r)); });
  record_exception("system_proxy", "proxy_disabled");
  // The hook holds a reference to a local vector, so it has to be removed before the test returns.
  ExceptionHook previous = install_exception_hook({});
  EXPECT_TRUE(previous);
  EXPECT_EQ(seen, std::vector<std::string>{"system_proxy/proxy_disabled"});
  EXPECT_TRUE(exception_events().empty());
  record_exception("system_proxy", "proxy_disabled");
  EXPECT_EQ(exception_events().size(), 1u);
}

TEST_F(ExceptionEvents, ThreadsRecordingOnePairMakeOneEvent) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 250; ++i) record_exception("check.exit_guard", "check_failed");
    });
  }
  // Destroying the threads joins them, so all 4 x 250 = 1000 reports are in before the queue is
  // read.
  threads.clear();
  std::vector<Event> events = exception_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].count, 1000u);
}

}  // namespace
}  // namespace tarvel::settings
