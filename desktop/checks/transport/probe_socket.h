// The TCP socket under one check connection: the platform's resolver and sockets, with
// every failure already mapped to the probe's error kinds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "desktop/checks/transport/probe_error.h"

namespace tarvel::checks {

class ProbeSocket {
 public:
  ProbeSocket() = default;
  ~ProbeSocket();
  ProbeSocket(ProbeSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ProbeSocket& operator=(ProbeSocket&& other) noexcept;
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;

  // Resolves `host` and tries its addresses in the resolver's order, each connect bounded
  // by `timeout`; the first that connects is kept, else the last failure is returned. The
  // socket's reads and writes are then each bounded by `timeout` too.
  static std::expected<ProbeSocket, ProbeError> connect(std::string_view host, std::uint16_t port,
                                                        std::chrono::milliseconds timeout);

  // Up to `size` bytes; 0 is the end of the stream. Interrupted reads are retried.
  std::expected<std::size_t, ProbeError> read(char* data, std::size_t size);
  std::expected<void, ProbeError> write_all(std::string_view data);
  // None when the platform cannot tell.
  std::optional<std::uint16_t> local_port() const;
  void close();

 private:
  int fd_ = -1;
};

}  // namespace tarvel::checks
