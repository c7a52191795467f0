// A small HTTP/1.1 server on 127.0.0.1 for tests: the destination that traffic through a
// core or a proxy node reaches.
//   /ok            200, body "ok"
//   /generate_204  204, no body
//   /hang          reads the request and never answers until the server stops
//   /stream        200, then a chunk of bytes every 20 ms until the client goes
//   /bulk          200, one MiB of letters
// Anything else is 404. Every request path is counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sys/socket.h"

namespace tarvel::testing {

class LoopbackHttpServer {
 public:
  // Binds a free port on the address (a loopback one unless a test network has another)
  // and starts serving.
  explicit LoopbackHttpServer(std::string ip = "127.0.0.1");
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;  // http://<ip>:<port><path>
  int hits(const std::string& path) const;
  int open_connections() const { return open_.load(); }

 private:
  void serve(std::shared_ptr<sys::Socket> client);

  std::string ip_;
  std::uint16_t port_ = 0;
  sys::Listener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  mutable std::mutex mutex_;
  std::map<std::string, int> hits_;
  std::vector<std::shared_ptr<sys::Socket>> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tarvel::testing
