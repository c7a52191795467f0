// The loopback controller of a core the service started: its address with the secret, the
// proof that a port belongs to that core, the requests, and what a client may pass through.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/sys/port_draw.h"
#include "service/core.h"
#include "service/error.h"

namespace service {

inline constexpr std::string_view kOwnershipError = "本地端口不属于服务启动的内核，已拒绝连接";
inline constexpr std::string_view kNotReadyError = "服务内核端口尚未就绪";

using portSet = std::set<int>;

struct answer {
  int status = 0;
  std::string body;
};

struct endpoint {
  int port = 0;
  std::string secret;
  processRef owner;

  // One HTTP/1.1 request on a connection of its own, proven to reach the owner; no
  // redirects, at most 12 MiB of body. The status is never judged here.
  Result<answer> request(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                         std::chrono::milliseconds timeout) const;
  // request under 15 s; a status outside 200..299 fails.
  Result<void> checked(std::string_view method, std::string_view path,
                       const std::optional<std::string>& body = std::nullopt) const;
  // PUT /configs?force=false with the whole configuration as `payload`.
  Result<void> reload(const std::string& configuration) const;
};

// A free loopback port and a new 43-character secret.
Result<endpoint> newEndpoint();

// newEndpoint for the members of one configuration: each port handed out stays held until
// the picker ends, so that the system cannot give it out twice, and none is a port the
// configuration's own listeners name. A core whose controller port one of its listeners
// took first could not start.
class portPicker {
 public:
  explicit portPicker(std::set<std::uint16_t> named = {}) : draw_(std::move(named)) {}
  Result<endpoint> next();

 private:
  tarvel::sys::LoopbackPortDraw draw_;
};
std::string newSecret();

// Every port of the set is held on 127.0.0.1 or 0.0.0.0 by pid and by nobody else; with a
// peer port, the connection from that port to the set's port.
Result<void> checkPortOwners(const portSet& ports, int peerPort, std::uint32_t pid);
Result<void> verifyPorts(const processRef& p, const portSet& ports, int peerPort = 0);

// The two HTTPS check addresses a delay test may name.
const std::vector<std::string>& probeURLs();
// Whether a pipe client may pass this call to its session core.
bool permit(std::string_view method, std::string_view path, const std::optional<std::string>& body);

}  // namespace service
