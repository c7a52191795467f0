#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "common/sync/named_thread.h"
#include "probe/signals.h"

namespace probe {

namespace {

class linuxRelay : public signalRelay {
 public:
  explicit linuxRelay(const context& ctx) {
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (signals_ < 0 || wake_ < 0) return;
    auto thread = tarvel::sync::spawn_named("probe-signals", [this, ctx] {
      pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
      while (true) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) != 0) {
          signalfd_siginfo info;
          if (::read(signals_, &info, sizeof info) > 0) ctx.cancel();
        }
      }
    });
    if (thread) {
      thread_ = std::move(*thread);
    } else {
      // Nobody would take them: a stop signal ends the probe as it would without the relay.
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
  }

  ~linuxRelay() override {
    stop();
    if (signals_ >= 0) ::close(signals_);
    if (wake_ >= 0) ::close(wake_);
  }

  void stop() override {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  int signals_ = -1;
  int wake_ = -1;
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<signalRelay> relaySignals(const context& ctx) { return std::make_unique<linuxRelay>(ctx); }

}  // namespace probe
