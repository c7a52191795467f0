#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "probe/reader.h"

namespace probe {

namespace {

// Standard input read through poll beside an event descriptor, so that the loop can stop a
// reader that waits for a line which never comes.
class fdInput : public input {
 public:
  fdInput() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~fdInput() override {
    if (wake_ >= 0) ::close(wake_);
  }

  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
    while (true) {
      pollfd fds[2] = {{0, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, wake_ >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string(std::strerror(errno)));
      }
      if (wake_ >= 0 && (fds[1].revents & POLLIN) != 0) return 0;
      if (fds[0].revents == 0) continue;
      ssize_t got = ::read(0, buffer, size);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(std::string(std::strerror(errno)));
      }
      return static_cast<std::size_t>(got);
    }
  }

  void interrupt() override {
    if (wake_ < 0) return;
    std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  int wake_;
};

}  // namespace

std::unique_ptr<input> standardInput() { return std::make_unique<fdInput>(); }

}  // namespace probe
