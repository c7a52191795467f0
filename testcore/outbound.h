// Outbound dialers: DIRECT, REJECT, SOCKS5, HTTP CONNECT and Shadowsocks upstreams, each
// reached directly or through its dialer-proxy, the select groups in front of them and the
// file proxy providers whose proxies groups `use`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <map>
#include <optional>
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

// Names through `hosts` first, then the system resolver, whose answers are kept for a
// minute until flushed; IP literals as they are.
class Resolver {
 public:
  using System = std::function<std::expected<std::vector<std::string>, sys::NetError>(std::string_view)>;
  explicit Resolver(std::map<std::string, std::vector<std::string>> hosts, System system = {});
  std::expected<std::vector<std::string>, DialError> lookup(std::string_view host) const;
  void flush() const;

 private:
  struct Cached {
    std::vector<std::string> addresses;
    std::chrono::steady_clock::time_point until;
  };
  std::map<std::string, std::vector<std::string>> hosts_;
  System system_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, Cached> cache_;
};

// Client side of the upstream handshakes, on a connected socket.
std::expected<void, DialError> socks5_client_connect(sys::Socket& s, const Target& target, std::string_view user,
                                                     std::string_view password, sys::Deadline deadline);
std::expected<void, DialError> http_client_connect(sys::Socket& s, const Target& target, std::string_view user,
                                                   std::string_view password, sys::Deadline deadline);

class Outbounds {
 public:
  explicit Outbounds(const Config& config);

  bool exists(std::string_view name) const;
  bool is_group(std::string_view name) const;
  // A group's members now: its own list, then the proxies of the providers it uses.
  std::vector<std::string> members(std::string_view group) const;
  bool has_provider(std::string_view name) const;
  std::vector<std::string> provider_proxies(std::string_view name) const;
  // Reads the provider's file again; on an error the proxies it had stay.
  std::expected<void, std::string> reload_provider(std::string_view name);
  const Resolver& resolver() const { return resolver_; }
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

  std::vector<std::string> members_locked(const GroupSpec& g) const;
  std::string now_locked(const GroupSpec& g) const;
  std::optional<ProxySpec> find_proxy(std::string_view name) const;

  std::vector<ProxySpec> proxies_;
  std::vector<GroupSpec> groups_;
  std::vector<ProviderSpec> providers_;  // their proxies change on reload, under mutex_
  std::unordered_map<std::string, std::size_t> proxy_index_;
  std::unordered_map<std::string, std::size_t> group_index_;
  Resolver resolver_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> selected_;
};

}  // namespace tarvel::testcore
