// A stand-in for the TUN service on its own socket: registration and status in a services
// folder (naming this process as the service), scripted replies and delays per op, every
// received frame recorded raw, one connection at a time as the service serves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json/value.h"

namespace tarvel::testing {

class FakeTunService {
 public:
  struct Reply {
    std::string body = R"({"value":null})";  // the reply frame's JSON text
    std::chrono::milliseconds delay{0};
    bool never = false;                       // read the request, answer nothing
    std::optional<std::string> raw;           // bytes sent instead of a frame
  };

  // Writes the registration and a running status with this process's pid, then listens.
  FakeTunService(std::filesystem::path run_dir, std::filesystem::path services_dir);
  ~FakeTunService();
  FakeTunService(const FakeTunService&) = delete;
  FakeTunService& operator=(const FakeTunService&) = delete;

  // The reply to every later request with this op (hello answers protocol 2 unless set).
  void script(const std::string& op, Reply reply);
  // The reply to every later request with this op, made from the request.
  void handle(const std::string& op, std::function<Reply(const json::Value& request)> handler);
  // Raw frames received, header included, in order.
  std::vector<std::string> frames() const;
  // The op of each request received, in order ("" for a frame without a text op).
  std::vector<std::string> ops() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Waits until `count` requests have arrived; false after the time.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds within) const;
  // Ends the current connection, if any.
  void drop_connection();

  std::filesystem::path socket_path() const { return run_dir_ / "Tarvel.Tun.v1"; }

 private:
  void serve_client(int fd);
  Reply reply_for(const std::string& op, const json::Value& request) const;

  std::filesystem::path run_dir_;
  std::filesystem::path services_dir_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, std::function<Reply(const json::Value&)>> handlers_;
  std::vector<std::string> frames_;
  std::vector<std::string> ops_;
  std::atomic<int> connections_{0};
  std::atomic<int> client_fd_{-1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tarvel::testing
