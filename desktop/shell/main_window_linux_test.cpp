// The real window's loop on an X display: what a worker hands it before the loop runs waits
// for the loop's thread, and what it hands it after the loop has ended is answered at once
// as a closed window answers, with no toolkit call on the worker.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "desktop/shell/main_window.h"
#include "desktop/shell/message_boxes.h"
#include "tests/helpers/child_process.h"

namespace tarvel::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `body` on a worker and waits at most `longest` for it; false when it was still busy.
bool on_worker_within(std::chrono::seconds longest, std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([body = std::move(body), done] {
    body();
    done->set_value();
  }).detach();
  return finished.wait_for(longest) == std::future_status::ready;
}

TEST(MainLoop, AWorkersCallsWaitForTheLoopAndAreAnsweredAtOnceAfterIt) {
  ASSERT_TRUE(init_toolkit()) << "no display";
  testing::TempDir web_data;
  WindowOptions options;
  options.title = "Tarvel loop test";
  options.hidden = true;
  options.web_data_dir = web_data.path();
  auto window = MainWindow::create(std::move(options), [](std::string_view) { return std::nullopt; }, nullptr);
  ASSERT_TRUE(window);
  auto boxes = make_message_boxes(true);

  // Before the loop: queued, not run on the worker.
  const std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<bool> ran = false;
  std::optional<std::thread::id> ran_on;
  int level = 0;
  ASSERT_TRUE(on_worker_within(20s, [&] {
    EXPECT_TRUE(run_on_main([&] {
      ran_on = std::this_thread::get_id();
      level = gtk_main_level();
      ran = true;
    }));
    window->show_only();
    quit_loop(5);
  }));
  EXPECT_FALSE(ran) << "the work ran before the loop did";
  EXPECT_EQ(run_loop(), 5);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, main_thread);
  EXPECT_EQ(level, 1);
  EXPECT_TRUE(window->is_visible());

  // After the loop: every call answers at once as a closed window would, none blocks.
  const auto started = Clock::now();
  ASSERT_TRUE(on_worker_within(20s, [&] {
    EXPECT_FALSE(boxes->show_message_box("窗口已关闭", true));
    EXPECT_EQ(window->has_focus(), std::nullopt);
    EXPECT_EQ(window->open_file_dialog({}), std::nullopt);
    EXPECT_EQ(window->save_file_dialog({}), std::nullopt);
    window->post_script("1");
    window->hide();
    EXPECT_FALSE(run_on_main([&] { ran = false; }));
  })) << "a call after the loop's end waited";
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(window->is_visible());
}

}  // namespace
}  // namespace tarvel::shell
