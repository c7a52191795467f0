// One running core: the configuration in force with its outbounds, the listeners bound for
// it and the open connections, shared by the listeners and the controller for the life of
// the process. A reload puts a new configuration in force; connections already open keep
// the one they started with.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sys/socket.h"
#include "testcore/config.h"
#include "testcore/knobs.h"
#include "testcore/tun.h"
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

enum class Mode { Rule, Global, Direct };
Mode mode_of(const std::string& word);
std::string_view mode_word(Mode mode);

struct Runtime {
  explicit Runtime(Config c) : config(std::move(c)), outbounds(config), mode(mode_of(config.mode)) {}
  Config config;
  Outbounds outbounds;
  std::atomic<Mode> mode;
};

class Core {
 public:
  // The controller's address and secret come from the first configuration and stay.
  Core(Config config, Knobs knobs);
  ~Core();

  std::shared_ptr<Runtime> runtime() const;
  // Stops the listeners of the old configuration, puts the new one in force and binds its
  // listeners; a listener that cannot bind is logged and left out.
  void apply(Config config);
  void start_listeners();

  const std::string controller_host;
  const std::uint16_t controller_port;
  const std::string secret;
  const bool has_controller;
  Knobs knobs;
  TunDevice tun;
  Tracker tracker;
  ThreadSlots inbound_slots{1024};
  ThreadSlots controller_slots{256};

 private:
  struct Bound {
    std::shared_ptr<sys::Listener> socket;
    std::jthread acceptor;
  };
  void stop_listeners();
  void bind_listeners();

  mutable std::mutex mutex_;
  std::shared_ptr<Runtime> runtime_;
  std::mutex listeners_mutex_;  // one apply at a time
  std::vector<Bound> bound_;
};

}  // namespace tarvel::testcore
