/*
 * Checks the change notice with a recording shell in place of the page: which wake-ups merge,
 * which page events arrive, and what is left after quitting or after the receiver closes. The
 * shell's list has no lock, so it is read on the thread that sends the notices.
 */
#include "desktop/settings/change_events.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvel::settings {
namespace {

struct RecordingShell : PageEventSink {
  std::vector<std::pair<std::string, json::Value>> events;
  void push_ui_event(std::string_view name, const json::Value& detail) override {
    // The name arrives as a view, so a string copy is stored that outlives the call.
    events.emplace_back(std::string(name), detail);
  }
};

TEST(ChangeEventsTest, WakeUpsCoalesceEventsDoNot) {
  ChangeEvents events;
  auto shell = std::make_shared<RecordingShell>();
  events.attach_shell_callbacks(shell);
  notify_changed(events);
  notify_changed(events);
  EXPECT_TRUE(events.change_wake()->try_receive());
  EXPECT_FALSE(events.change_wake()->try_receive());
  ASSERT_EQ(shell->events.size(), 2u);
  for (const auto& [name, detail] : shell->events) {
    EXPECT_EQ(name, "tarvel-changed");
    EXPECT_TRUE(detail.is_null());
  }
}

TEST(ChangeEventsTest, BeforeTheShellAndAfterQuitting) {
  ChangeEvents events;
  notify_changed(events);  // no shell yet: a wake-up only, never replayed later
  auto shell = std::make_shared<RecordingShell>();
  events.attach_shell_callbacks(shell);
  EXPECT_TRUE(events.change_wake()->try_receive());
  EXPECT_TRUE(shell->events.empty());

  auto second = std::make_shared<RecordingShell>();
  events.attach_shell_callbacks(second);
  notify_changed(events);
  EXPECT_TRUE(shell->events.empty());
  EXPECT_EQ(second->events.size(), 1u);
  EXPECT_TRUE(events.change_wake()->try_receive());

  // The first take leaves null behind, so the second returns null and the next notice adds neither
  // a message nor an event: the count stays at 1.
  ASSERT_NE(events.take_scheduler_stop(), nullptr);
  EXPECT_EQ(events.take_scheduler_stop(), nullptr);
  notify_changed(events);
  EXPECT_FALSE(events.change_wake()->try_receive());
  EXPECT_EQ(second->events.size(), 1u);
}

TEST(ChangeEventsTest, WaitingSchedulerWakesAndClosedReceiverDrops) {
  ChangeEvents events;
  std::thread scheduler([&] { EXPECT_TRUE(events.change_wake()->receive_for(std::chrono::seconds(10))); });
  // The pause lets the thread reach its wait first. The result does not depend on it, as a message
  // sent earlier stays in the channel.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  notify_changed(events);
  scheduler.join();
  events.change_wake()->close();
  notify_changed(events);
  EXPECT_FALSE(events.change_wake()->try_receive());
}

}  // namespace
}  // namespace tarvel::settings
