#include "service/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace service {
namespace {

using namespace std::chrono_literals;

TEST(SessionSignal, HoldsOneNotice) {
  sessionSignal s;
  s.raise();
  s.raise();  // dropped: one is already pending
  std::stop_source stop;
  EXPECT_TRUE(s.wait(stop.get_token()));
  EXPECT_FALSE(s.pending());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(s.wait(stop.get_token()));
}

TEST(PipeIO, CloseFailsPendingAndLaterOperations) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  pipeIO io;
  io.attach(fds[0]);
  ASSERT_EQ(::write(fds[1], "ab", 2), 2);
  char buffer[8];
  ASSERT_EQ(io.Read(buffer, sizeof buffer).value(), 2u);
  ASSERT_EQ(io.Write("xyz", 3).value(), 3u);

  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    io.Close();
  });
  auto blocked = io.Read(buffer, sizeof buffer);  // waits until Close
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "broken pipe");
  EXPECT_TRUE(io.stopped());
  EXPECT_FALSE(io.Write("x", 1));

  // The client closing its end is the broken pipe too.
  pipeIO other;
  int more[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, more), 0);
  other.attach(more[0]);
  ::close(more[1]);
  EXPECT_FALSE(other.Read(buffer, sizeof buffer));
  ::close(fds[1]);
}

}  // namespace
}  // namespace service
