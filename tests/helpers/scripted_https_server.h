// HTTPS stand-ins for outside services: a throwaway test CA (made with the openssl
// program) whose leaf certificate names localhost, 127.0.0.1 to 127.0.0.9 and a few *.test hosts, and a server
// on one loopback address that hands each request head to a handler and sends the bytes it
// returns, raw, before closing. Several servers may share one port on different addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/helpers/child_process.h"

namespace tarvel::testing {

class TestCa {
 public:
  TestCa();
  bool ok() const { return ok_; }
  const std::string& ca_file() const { return ca_; }  // the root to trust
  const std::string& cert_file() const { return cert_; }
  const std::string& key_file() const { return key_; }

 private:
  TempDir dir_;
  std::string ca_, cert_, key_;
  bool ok_ = false;
};

class ScriptedHttpsServer {
 public:
  // The handler gets the request head (through its blank line) and gives the raw reply.
  using Handler = std::function<std::string(const std::string& request)>;
  ScriptedHttpsServer(const TestCa& ca, std::string ip, std::uint16_t port, Handler handler);
  ~ScriptedHttpsServer();
  ScriptedHttpsServer(const ScriptedHttpsServer&) = delete;
  ScriptedHttpsServer& operator=(const ScriptedHttpsServer&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const;
  // Inside a handler: the address the connection came from.
  static std::string peer_address();

 private:
  void serve(int fd);

  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// "HTTP/1.1 {status} X" with Content-Length and the body.
std::string http_reply(int status, const std::string& body, const std::string& extra_headers = {});

}  // namespace tarvel::testing
