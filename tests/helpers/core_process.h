// Test helpers around the staged core program and the proxy nodes the tests start:
// a raw HTTP exchange, the core with its controller, microsocks and tinyproxy on free ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "common/json/value.h"
#include "tests/helpers/child_process.h"

namespace tarvel::testing {

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends the request as it is and reads the reply to the end of the connection.
std::expected<HttpReply, std::string> http_exchange(std::uint16_t port, const std::string& request,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
// A port that was free on 127.0.0.1 when chosen.
std::uint16_t free_port();
bool wait_port_open(std::uint16_t port, std::chrono::milliseconds timeout);

// The staged core: <stage>/core/mihomo.
std::string core_program();

class CoreProcess {
 public:
  // Adds external-controller on a free port and the secret, starts the core with -d and
  // the configuration on standard input, and waits until GET /version answers 200.
  // With require_listeners, a listener that logs a bind error fails the start. `files`
  // (name to content) are written into the home folder first.
  static std::expected<CoreProcess, std::string> start(json::Object config, const std::string& secret = "s3cret-token",
                                                       bool require_listeners = true,
                                                       const std::map<std::string, std::string>& files = {});

  std::expected<HttpReply, std::string> request(const std::string& method, const std::string& path,
                                                const std::string& body = {}, bool with_secret = true,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string log() const { return process_.output(); }
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
    return process_.wait_for_output(text, timeout);
  }
  ChildProcess& process() { return process_; }
  std::uint16_t controller_port() const { return controller_port_; }
  const std::string& home() const { return dir_->path(); }
  const std::string& secret() const { return secret_; }

 private:
  std::unique_ptr<TempDir> dir_;
  ChildProcess process_;
  std::uint16_t controller_port_ = 0;
  std::string secret_;
};

struct ProxyServer {
  ChildProcess process;
  std::uint16_t port = 0;
  std::unique_ptr<TempDir> dir;
  // The server's own log, for checking that a connection passed through it.
  bool saw(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(3)) const {
    return process.wait_for_output(text, timeout);
  }
};

// With `outgoing`, the server dials from that local address.
std::expected<ProxyServer, std::string> start_microsocks(const std::string& user = {}, const std::string& password = {},
                                                         const std::string& outgoing = {});
// A microsocks whose outgoing connections leave from `bind_address` (a 127.0.0.N), so a
// loopback service can tell its nodes apart by source address.
std::expected<ProxyServer, std::string> start_microsocks_bound(const std::string& bind_address);
std::expected<ProxyServer, std::string> start_tinyproxy(const std::string& user = {}, const std::string& password = {});
// Debian's ss-server in verbose mode, so its log names every destination.
std::expected<ProxyServer, std::string> start_ss_server(const std::string& cipher, const std::string& password);

}  // namespace tarvel::testing
