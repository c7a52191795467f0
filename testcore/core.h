// One running core: its configuration, outbounds and open connections, shared by the
// listeners and the controller for the life of the process.
#pragma once

#include <atomic>
#include <cstddef>

#include "testcore/config.h"
#include "testcore/outbound.h"
#include "testcore/tracker.h"

namespace tarvel::testcore {

// A fixed number of places for connection threads; a connection that finds none is
// closed at once, so no burst of clients can grow the thread count without bound.
class ThreadSlots {
 public:
  explicit ThreadSlots(std::size_t limit) : limit_(limit) {}
  bool try_take() {
    std::size_t n = used_.load();
    while (n < limit_) {
      if (used_.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
  void give_back() { used_.fetch_sub(1); }
  std::size_t used() const { return used_.load(); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

struct Core {
  explicit Core(Config c) : config(std::move(c)), outbounds(config) {}
  Config config;
  Outbounds outbounds;
  Tracker tracker;
  ThreadSlots inbound_slots{1024};
  ThreadSlots controller_slots{256};
};

}  // namespace tarvel::testcore
