// One HTTPS GET through a local HTTP proxy listener (CONNECT, then TLS), for the exit
// lookups. Trusts the system's roots, or the test build's own file.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "common/sys/socket.h"
#include "probe/context.h"
#include "probe/http_client.h"

namespace probe {

struct httpsRequest {
  std::string proxyHost;  // an IP literal
  std::uint16_t proxyPort = 0;
  std::string host;       // the server's name, a port may follow after ":" (443 otherwise)
  std::string path = "/";
  httpHeaders headers;
  std::size_t bodyLimit = 0;
};

std::expected<httpResponse, std::string> httpsGet(const context& ctx, const httpsRequest& request,
                                                  tarvel::sys::Deadline deadline);

}  // namespace probe
