// Outbound dialers: DIRECT, REJECT, SOCKS5 and HTTP CONNECT upstreams, each reached directly
// or through its dialer-proxy, and the select groups in front of them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json/value.h"
#include "common/sys/socket.h"
#include "testcore/config.h"

namespace tarvel::testcore {

struct Target {
  std::string host;  // a name or an IP literal, passed on to upstreams as given
  std::uint16_t port = 0;
};

struct DialError {
  sys::NetError::Kind kind = sys::NetError::Kind::Other;
  std::string text;  // "dial tcp 127.0.0.1:1: connect: connection refused", ...
};

// "dial tcp <addr>: <reason>", the wording failed connects are logged with.
DialError dial_tcp_error(std::string_view address, const sys::NetError& error);

// Names through `hosts` first, then the system resolver; IP literals as they are.
class Resolver {
 public:
  explicit Resolver(std::map<std::string, std::vector<std::string>> hosts) : hosts_(std::move(hosts)) {}
  std::expected<std::vector<std::string>, DialError> lookup(std::string_view host) const;

 private:
  std::map<std::string, std::vector<std::string>> hosts_;
};

// Client side of the upstream handshakes, on a connected socket.
std::expected<void, DialError> socks5_client_connect(sys::Socket& s, const Target& target, std::string_view user,
                                                     std::string_view password, sys::Deadline deadline);
std::expected<void, DialError> http_client_connect(sys::Socket& s, const Target& target, std::string_view user,
                                                   std::string_view password, sys::Deadline deadline);
std::string base64_encode(std::string_view data);

class Outbounds {
 public:
  explicit Outbounds(const Config& config);

  bool exists(std::string_view name) const;
  bool is_group(std::string_view name) const;
  // The names a connection to `name` passes now: the proxy that dials first, then the
  // groups that chose it, innermost first, `name` itself last.
  std::vector<std::string> chain(std::string_view name) const;
  std::string now(std::string_view group) const;

  enum class Select { Ok, UnknownGroup, NotSelectable, NotMember };
  Select select(std::string_view group, std::string_view member);

  // Dials through a proxy that is not a group (the first entry of chain()).
  std::expected<sys::Socket, DialError> dial(std::string_view proxy, const Target& target, sys::Deadline deadline) const;

  // Controller views: one proxy or group, and all of them by name.
  json::Value info(std::string_view name) const;
  json::Value all_info() const;

 private:
  std::expected<sys::Socket, DialError> dial_at(std::string_view proxy, const Target& target, sys::Deadline deadline,
                                                int depth) const;
  std::expected<sys::Socket, DialError> connect_direct(const Target& target, sys::Deadline deadline,
                                                       std::string_view interface_name) const;

  std::vector<ProxySpec> proxies_;
  std::vector<GroupSpec> groups_;
  std::unordered_map<std::string, std::size_t> proxy_index_;
  std::unordered_map<std::string, std::size_t> group_index_;
  Resolver resolver_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> selected_;
};

}  // namespace tarvel::testcore
