// An IP-echo service for tests: HTTPS on 127.0.0.1 with a throwaway self-signed
// certificate (made with the openssl program), answering every GET with a text the test sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/helpers/child_process.h"

namespace tarvel::testing {

class LoopbackHttpsEcho {
 public:
  // Certificate for IP 127.0.0.1 and localhost; the answer starts as "8.8.4.4\n".
  LoopbackHttpsEcho();
  ~LoopbackHttpsEcho();
  LoopbackHttpsEcho(const LoopbackHttpsEcho&) = delete;
  LoopbackHttpsEcho& operator=(const LoopbackHttpsEcho&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }  // as an echo host entry
  const std::string& certificate_file() const { return cert_; }  // PEM, to trust as a root
  void set_answer(int status, std::string body);
  // Answers a caller whose source address is a key with its value (and a line feed); other
  // callers get the set answer.
  void set_answers_by_source(std::map<std::string, std::string> answers);
  int hits() const { return hits_.load(); }
  // The last request's head as received.
  std::string last_request() const;

 private:
  void serve(int fd);

  TempDir dir_;
  std::string cert_;
  std::string key_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> hits_{0};
  mutable std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "8.8.4.4\n";
  std::map<std::string, std::string> by_source_;
  std::string last_request_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tarvel::testing
