// A loopback HTTP server that answers each connection with the next scripted reply, sent
// byte for byte, then closes it; every request (head and body as received) is kept.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sys/socket.h"

namespace tarvel::testing {

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  std::vector<std::string> requests();

 private:
  std::vector<std::string> replies_;
  sys::Listener listener_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tarvel::testing
