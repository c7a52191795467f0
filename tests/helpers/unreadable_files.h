// The paths a reader must answer at once without content: a FIFO nobody writes, a folder,
// a name whose file is gone, and a file one byte past the caller's bound.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <type_traits>
#include <utility>

namespace tarvel::testing {

enum class Unreadable { fifo, folder, vanished, oversized };

inline constexpr Unreadable kUnreadableKinds[] = {Unreadable::fifo, Unreadable::folder, Unreadable::vanished,
                                                  Unreadable::oversized};

inline const char* unreadable_name(Unreadable kind) {
  switch (kind) {
    case Unreadable::fifo: return "a FIFO without a writer";
    case Unreadable::folder: return "a folder";
    case Unreadable::vanished: return "a file that is gone";
    case Unreadable::oversized: return "a file past the bound";
  }
  return "?";
}

// Puts a thing of that kind at `path` (whose folder exists); `limit` is the caller's bound.
// The gone file is a link whose target was removed, so a listing still shows its name. The
// oversized file begins with `content`, padded with spaces, so that a reader ignoring the
// bound would find it valid; without content it is a hole of zeros.
inline void make_unreadable(const std::string& path, Unreadable kind, std::size_t limit,
                            const std::string& content = {}) {
  switch (kind) {
    case Unreadable::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Unreadable::folder:
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      break;
    case Unreadable::vanished:
      ASSERT_EQ(::symlink((path + ".removed").c_str(), path.c_str()), 0);
      break;
    case Unreadable::oversized: {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      std::string bytes = content;
      if (!bytes.empty()) bytes.resize(limit + 1, ' ');
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
      }
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(limit + 1)), 0);
      ::close(fd);
      break;
    }
  }
}

// Runs `call` on this thread (whose folder overrides it may need) and fails the test when it
// has not answered within 30 seconds; a call blocked on the FIFO at `path` is then released
// by a watcher opening its write end. A refusal comes at once; the bound only tells a call that
// waits for a writer for ever from one a loaded machine (or a sanitizer) makes slow.
template <class Call>
std::invoke_result_t<Call> answered_at_once(Call call, const std::string& path) {
  std::promise<void> answered;
  std::future<bool> late = std::async(std::launch::async, [done = answered.get_future(), path]() {
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return true;
  });
  auto result = call();
  answered.set_value();
  EXPECT_FALSE(late.get()) << "no answer within 30 s for " << path;
  return result;
}

}  // namespace tarvel::testing
