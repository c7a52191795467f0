// A controller stand-in for the monitors' tests: it lists the given connections, accepts
// every selection and close, and keeps "METHOD path" of each request.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/sys/socket.h"

namespace tarvel::checks {

// A single thread serves one connection at a time and closes it after the answer. `mutex_` guards
// the connections text, the refusal flag and the request list, which the test's thread uses while
// the server runs.
class FakeController {
 public:
  explicit FakeController(std::string connections) : connections_(std::move(connections)) {
    // Port 0 lets the system choose a free port, which port() then tells. The thread starts after
    // this, since serve() accepts on the listener at once.
    listener_ = std::move(*sys::Listener::bind("127.0.0.1", 0));
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeController() {
    // The accept has no deadline; the shutdown makes it fail, which ends serve(). Without it the
    // join would not return.
    listener_.shutdown();
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  void set_connections(std::string connections) {
    std::lock_guard lock(mutex_);
    connections_ = std::move(connections);
  }
  // Selections are answered 400 while refused.
  void refuse_selections(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_selections_ = refuse;
  }
  // Matches by prefix, so "PUT" or a longer "PUT /proxies/" both work; the order is that of
  // arrival.
  std::vector<std::string> requests(std::string_view method) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : requests_) {
      if (r.starts_with(method)) out.push_back(r);
    }
    return out;
  }

 private:
  void serve() {
    for (;;) {
      auto client = listener_.accept(sys::no_deadline());
      if (!client) return;
      // One deadline covers reading and answering, so a silent client holds up the only thread for
      // about two seconds.
      auto deadline = sys::deadline_in(std::chrono::seconds(2));
      std::string received;
      char buffer[4096];
      std::size_t head_end;
      while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
        auto got = client->read_some(buffer, sizeof buffer, deadline);
        if (!got || *got == 0) break;
        received.append(buffer, *got);
      }
      // A request whose head did not arrive whole is dropped, neither recorded nor answered.
      if (head_end == std::string::npos) continue;
      std::size_t length = 0;
      if (auto at = received.find("Content-Length: "); at != std::string::npos && at < head_end) {
        // 16 is the length of "Content-Length: "; stoul stops at the line's end.
        length = std::stoul(received.substr(at + 16));
      }
      // The 4 is the blank line "\r\n\r\n" between head and body.
      while (received.size() < head_end + 4 + length) {
        auto got = client->read_some(buffer, sizeof buffer, deadline);
        if (!got || *got == 0) break;
        received.append(buffer, *got);
      }
      std::string line = received.substr(0, received.find(" HTTP/1.1"));
      std::string body;
      bool refused = false;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the answer goes out, so a client that has its answer will find its
        // request in the list.
        requests_.push_back(line);
        if (line.starts_with("GET /connections")) body = connections_;
        refused = refuse_selections_ && line.starts_with("PUT /proxies/");
      }
      // A body is set for the connections request alone, so accepted selections and closes get
      // 204.
      std::string status = refused ? "400 Bad Request" : body.empty() ? "204 No Content" : "200 OK";
      (void)client->write_all(fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                          "Connection: close\r\n\r\n{}",
                                          status, body.size(), body),
                              deadline);
    }
  }

  std::string connections_;
  bool refuse_selections_ = false;
  sys::Listener listener_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tarvel::checks
