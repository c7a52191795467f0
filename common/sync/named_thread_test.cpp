#include "common/sync/named_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>
#include <future>
#include <string>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#endif

namespace tarvel::sync {
namespace {

std::string fmt_report(std::string_view thread, std::string_view fault) {
  return std::string(thread) + ": " + std::string(fault);
}

TEST(NamedThread, TheSystemKeepsTheFirstFifteenBytes) {
  struct Case {
    std::string given;
    std::string kept;
  };
#ifdef _WIN32
  // A thread description has no such bound.
  const Case cases[] = {{"tarvel-config", "tarvel-config"},
                        {"tarvel-exit-monitor", "tarvel-exit-monitor"},
                        {"隧道-core-config", "隧道-core-config"}};
#else
  const Case cases[] = {{"tarvel-config", "tarvel-config"},
                        {"tarvel-exit-monitor", "tarvel-exit-mon"},
                        {"tarvel-core-config", "tarvel-core-con"}};
#endif
  for (const auto& c : cases) {
    std::string seen;
    std::string full;
    auto thread = spawn_named(c.given, [&] {
      seen = current_thread_name();
      full = full_thread_name();
    });
    ASSERT_TRUE(thread);
    thread->join();
    EXPECT_EQ(seen, c.kept) << c.given;
    EXPECT_EQ(full, c.given);
  }
  // A thread never named through us reads the system's name.
  std::string unnamed;
  std::thread([&] { unnamed = full_thread_name(); }).join();
  EXPECT_EQ(unnamed, current_thread_name());
}

TEST(NamedThread, StopTokenBodiesAndDetachedThreads) {
  std::atomic<bool> saw_stop = false;
  {
    auto thread = spawn_named("tarvel-test", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      saw_stop = true;
    });
    ASSERT_TRUE(thread);
  }  // the jthread asks for the stop and joins
  EXPECT_TRUE(saw_stop);

  std::promise<std::string> name;
  auto seen = name.get_future();
  ASSERT_TRUE(spawn_detached_named("tarvel-detached", [name = std::move(name)]() mutable { name.set_value(current_thread_name()); }));
  EXPECT_EQ(seen.get(), "tarvel-detached");
}

// A fault ends the thread's own work and is reported under its name; the process goes on.
TEST(NamedThread, AFaultEndsOnlyTheThreadAndIsReported) {
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> reports;
  set_thread_fault_reporter([&](std::string_view thread, std::string_view fault) {
    std::lock_guard guard(lock);
    reports.emplace_back(std::string(thread), std::string(fault));
  });
  {
    auto failing = spawn_named("tarvel-failing", [] { throw std::runtime_error("boom"); });
    auto stopping = spawn_named("tarvel-stopping", [](std::stop_token) { throw 7; });
    ASSERT_TRUE(failing && stopping);
  }
  std::exception_ptr kept = run_guarded("tarvel-caller", [] { throw std::logic_error(""); });
  set_thread_fault_reporter(nullptr);
  ASSERT_TRUE(kept);
  std::sort(reports.begin(), reports.end());
  const std::vector<std::pair<std::string, std::string>> expected{
      {"tarvel-caller", "内部错误"}, {"tarvel-failing", "boom"}, {"tarvel-stopping", "内部错误"}};
  EXPECT_EQ(reports, expected);
  EXPECT_FALSE(run_guarded("tarvel-caller", [] {}));
}

// Deep enough that the default stack of a thread (8 MiB here) would not hold it.
void fill_deep_stack(std::atomic<int>& sum) {
  volatile char frame[12 * 1024 * 1024];
  frame[0] = 1;
  frame[sizeof frame - 1] = 2;
  sum = frame[0] + frame[sizeof frame - 1];
}

TEST(NamedThread, ASizedStackThreadRunsNamedAndGuarded) {
  std::atomic<int> sum = 0;
  std::string seen;
  std::thread::id worker;
  ASSERT_TRUE(run_named_on_sized_stack("tarvel-deep", 32 * 1024 * 1024, [&] {
    seen = current_thread_name();
    worker = std::this_thread::get_id();
    fill_deep_stack(sum);
  }));
  EXPECT_EQ(sum, 3);
  EXPECT_EQ(seen, "tarvel-deep");
  EXPECT_NE(worker, std::this_thread::get_id());

  std::vector<std::string> reports;
  set_thread_fault_reporter([&](std::string_view thread, std::string_view fault) {
    reports.push_back(fmt_report(thread, fault));
  });
  EXPECT_TRUE(run_named_on_sized_stack("tarvel-deep", 1024 * 1024, [] { throw std::runtime_error("boom"); }));
  set_thread_fault_reporter(nullptr);
  EXPECT_EQ(reports, std::vector<std::string>{"tarvel-deep: boom"});
}
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// With no address space left for another stack the start fails, and the caller learns the
// system's reason for its log line.
TEST(NamedThread, AFailedStartLeavesTheSystemsErrorText) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 16);
    std::string text = "not tried";
    text.reserve(256);
    // Threads that wait keep their stacks, so once the cached ones are used up a new stack
    // needs room the limit does not give.
    static std::atomic<bool> release{false};
    std::vector<std::jthread> held;
    held.reserve(256);
    if (setrlimit(RLIMIT_AS, &limit) == 0) {
      text = "started";
      while (held.size() < 256) {
        auto thread = spawn_named("tarvel-no-room", [] {
          while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        if (!thread) {
          text = last_spawn_error();
          break;
        }
        held.push_back(std::move(*thread));
      }
    }
    (void)!write(out[1], text.data(), text.size());
    _exit(0);
  }
  close(out[1]);
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(got, std::strerror(EAGAIN));
}
#endif

}  // namespace
}  // namespace tarvel::sync
