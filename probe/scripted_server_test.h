// A loopback HTTP server for the probe's unit tests: each request's head is recorded and
// answered with the raw bytes a function returns (empty: the connection is closed unanswered).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sys/socket.h"

namespace probe::testing {

namespace sys = tarvel::sys;

class scriptedServer {
 public:
  using script = std::function<std::string(const std::string& head)>;
  explicit scriptedServer(script reply) : reply_(std::move(reply)) {
    auto l = sys::Listener::bind("127.0.0.1", 0);
    if (!l) return;
    listener_ = std::move(*l);
    acceptor_ = std::thread([this] {
      while (true) {
        auto c = listener_.accept(sys::no_deadline());
        if (!c) return;
        auto s = std::make_shared<sys::Socket>(std::move(*c));
        std::lock_guard lock(mutex_);
        ++connections_;
        clients_.push_back(s);
        threads_.emplace_back([this, s] { serve(*s); });
      }
    });
  }
  ~scriptedServer() {
    listener_.shutdown();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (auto& c : clients_) c->shutdown_both();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::uint16_t port() const { return listener_.port(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  void serve(sys::Socket& s) {
    std::string buffer;
    char chunk[4096];
    while (true) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        auto n = s.read_some(chunk, sizeof chunk, sys::deadline_in(std::chrono::seconds(10)));
        if (!n || *n == 0) return;
        buffer.append(chunk, *n);
      }
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      std::string answer = reply_(head);
      if (answer.empty()) return;
      if (!s.write_all(answer, sys::deadline_in(std::chrono::seconds(5)))) return;
    }
  }

  script reply_;
  sys::Listener listener_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  int connections_ = 0;
  std::vector<std::shared_ptr<sys::Socket>> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace probe::testing
