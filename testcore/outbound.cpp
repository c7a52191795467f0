#include "testcore/outbound.h"

#include <algorithm>
#include <cctype>

#include "common/text/base64.h"
#include "testcore/shadowsocks.h"

#include <fmt/format.h>

namespace tarvel::testcore {
namespace {

using Kind = sys::NetError::Kind;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

DialError wrap(std::string_view prefix, const sys::NetError& e) { return DialError{e.kind, std::string(prefix) + e.text}; }

std::string_view socks_reply_text(unsigned char rep) {
  switch (rep) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

Kind socks_reply_kind(unsigned char rep) {
  switch (rep) {
    case 3:
    case 4: return Kind::Unreachable;
    case 5: return Kind::Refused;
    case 6: return Kind::Timeout;
    default: return Kind::Other;
  }
}

std::string_view type_word(std::string_view type) {
  static const std::pair<std::string_view, std::string_view> words[] = {
      {"http", "Http"},         {"socks5", "Socks5"},       {"ss", "Shadowsocks"},    {"ssr", "ShadowsocksR"},
      {"vmess", "Vmess"},       {"vless", "Vless"},         {"trojan", "Trojan"},     {"hysteria", "Hysteria"},
      {"hysteria2", "Hysteria2"}, {"tuic", "Tuic"},         {"snell", "Snell"},       {"anytls", "AnyTLS"},
      {"select", "Selector"},   {"url-test", "URLTest"},    {"fallback", "Fallback"}, {"load-balance", "LoadBalance"},
      {"relay", "Relay"},       {"DIRECT", "Direct"},       {"REJECT", "Reject"},     {"REJECT-DROP", "RejectDrop"},
      {"PASS", "Pass"}};
  for (const auto& [k, v] : words) {
    if (k == type) return v;
  }
  return type;
}

}  // namespace

DialError dial_tcp_error(std::string_view address, const sys::NetError& error) {
  return DialError{error.kind, fmt::format("dial tcp {}: {}", address, error.text)};
}

Resolver::Resolver(std::map<std::string, std::vector<std::string>> hosts, System system)
    : hosts_(std::move(hosts)), system_(std::move(system)) {
  if (!system_) system_ = [](std::string_view h) { return sys::resolve_host(h); };
}

void Resolver::flush() const {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

std::expected<std::vector<std::string>, DialError> Resolver::lookup(std::string_view host) const {
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (sys::is_ip_literal(h)) return std::vector<std::string>{h};
  std::string key = lower(h);
  if (!key.empty() && key.back() == '.') key.pop_back();
  if (auto it = hosts_.find(key); it != hosts_.end()) {
    std::vector<std::string> out;
    for (const auto& a : it->second) {
      if (sys::is_ip_literal(a)) {
        out.push_back(a);
      } else if (auto more = system_(a)) {
        out.insert(out.end(), more->begin(), more->end());
      }
    }
    if (!out.empty()) return out;
  }
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(key); it != cache_.end() && it->second.until > now) return it->second.addresses;
  }
  auto found = system_(h);
  if (!found) return std::unexpected(DialError{Kind::NoSuchHost, fmt::format("dial tcp: lookup {}: {}", h, found.error().text)});
  std::lock_guard lock(mutex_);
  if (cache_.size() > 4096) cache_.clear();
  cache_[key] = Cached{*found, now + std::chrono::minutes(1)};
  return *found;
}

std::expected<void, DialError> socks5_client_connect(sys::Socket& s, const Target& target, std::string_view user,
                                                     std::string_view password, sys::Deadline deadline) {
  const std::string_view step = "socks5 handshake: ";
  bool with_auth = !user.empty() || !password.empty();
  std::string hello = with_auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto w = s.write_all(hello, deadline); !w) return std::unexpected(wrap(step, w.error()));
  unsigned char choice[2];
  if (auto r = s.read_exact(reinterpret_cast<char*>(choice), 2, deadline); !r) return std::unexpected(wrap(step, r.error()));
  if (choice[0] != 5) return std::unexpected(DialError{Kind::Other, "socks5 handshake: not a SOCKS5 server"});
  if (choice[1] == 2) {
    if (!with_auth) return std::unexpected(DialError{Kind::Other, "socks5 authentication required"});
    if (user.size() > 255 || password.size() > 255) {
      return std::unexpected(DialError{Kind::Other, "socks5 authentication: user name or password too long"});
    }
    std::string auth = "\x01";
    auth += static_cast<char>(user.size());
    auth += user;
    auth += static_cast<char>(password.size());
    auth += password;
    if (auto w = s.write_all(auth, deadline); !w) return std::unexpected(wrap(step, w.error()));
    unsigned char status[2];
    if (auto r = s.read_exact(reinterpret_cast<char*>(status), 2, deadline); !r) return std::unexpected(wrap(step, r.error()));
    if (status[1] != 0) return std::unexpected(DialError{Kind::Other, "socks5 authentication failed"});
  } else if (choice[1] != 0) {
    // A server that wants a password answers a password-less offer with "none acceptable".
    if (!with_auth && choice[1] == 0xff) return std::unexpected(DialError{Kind::Other, "socks5 authentication required"});
    return std::unexpected(DialError{Kind::Other, "socks5 handshake: no acceptable authentication method"});
  }
  std::string req("\x05\x01\x00", 3);
  std::string host = target.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (sys::is_ip_literal(host)) {
    // Literal addresses go as addresses, names as names for the upstream to resolve.
    unsigned a[16] = {};
    if (host.find(':') == std::string::npos &&
        std::sscanf(host.c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]) == 4) {
      req += '\x01';
      for (int i = 0; i < 4; ++i) req += static_cast<char>(a[i]);
    } else {
      req += '\x03';
      req += static_cast<char>(host.size());
      req += host;
    }
  } else {
    if (host.size() > 255) return std::unexpected(DialError{Kind::Other, "socks5: host name too long"});
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>(target.port >> 8);
  req += static_cast<char>(target.port & 0xff);
  if (auto w = s.write_all(req, deadline); !w) return std::unexpected(wrap(step, w.error()));
  unsigned char head[4];
  if (auto r = s.read_exact(reinterpret_cast<char*>(head), 4, deadline); !r) return std::unexpected(wrap(step, r.error()));
  if (head[0] != 5) return std::unexpected(DialError{Kind::Other, "socks5 handshake: not a SOCKS5 server"});
  if (head[1] != 0) {
    return std::unexpected(DialError{socks_reply_kind(head[1]), fmt::format("socks5 connect: {}", socks_reply_text(head[1]))});
  }
  std::size_t rest = 0;
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else if (head[3] == 3) {
    unsigned char len = 0;
    if (auto r = s.read_exact(reinterpret_cast<char*>(&len), 1, deadline); !r) return std::unexpected(wrap(step, r.error()));
    rest = static_cast<std::size_t>(len) + 2;
  } else {
    return std::unexpected(DialError{Kind::Other, "socks5 handshake: bad address type in reply"});
  }
  char skip[260];
  if (auto r = s.read_exact(skip, rest, deadline); !r) return std::unexpected(wrap(step, r.error()));
  return {};
}

std::expected<void, DialError> http_client_connect(sys::Socket& s, const Target& target, std::string_view user,
                                                   std::string_view password, sys::Deadline deadline) {
  std::string authority = sys::join_host_port(target.host, target.port);
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (!user.empty() || !password.empty()) {
    req += "Proxy-Authorization: Basic " + text::base64_encode(std::string(user) + ":" + std::string(password)) + "\r\n";
  }
  req += "\r\n";
  const std::string_view step = "http proxy connect: ";
  if (auto w = s.write_all(req, deadline); !w) return std::unexpected(wrap(step, w.error()));
  // Byte by byte, so nothing the far end sends after the head is taken from the tunnel.
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() > 16 * 1024) return std::unexpected(DialError{Kind::Other, "http proxy connect: reply head too long"});
    char c;
    if (auto r = s.read_exact(&c, 1, deadline); !r) return std::unexpected(wrap(step, r.error()));
    head.push_back(c);
  }
  auto eol = head.find("\r\n");
  std::string status_line = head.substr(0, eol);
  auto sp = status_line.find(' ');
  if (status_line.rfind("HTTP/", 0) != 0 || sp == std::string::npos) {
    return std::unexpected(DialError{Kind::Other, "http proxy connect: malformed reply"});
  }
  std::string status = status_line.substr(sp + 1);
  if (status.rfind("407", 0) == 0 || status.rfind("401", 0) == 0) {
    return std::unexpected(DialError{Kind::Other, "http proxy connect: " + status + ": proxy authentication failed"});
  }
  if (status.rfind("200", 0) != 0) return std::unexpected(DialError{Kind::Other, "http proxy connect: " + status});
  return {};
}

Outbounds::Outbounds(const Config& config)
    : proxies_(config.proxies), groups_(config.groups), providers_(config.providers), resolver_(config.hosts) {
  for (std::size_t i = 0; i < proxies_.size(); ++i) proxy_index_[proxies_[i].name] = i;
  // Every group starts on its first member (no selection is stored): an empty selection
  // stands for that.
  for (std::size_t i = 0; i < groups_.size(); ++i) group_index_[groups_[i].name] = i;
}

std::vector<std::string> Outbounds::members_locked(const GroupSpec& g) const {
  std::vector<std::string> out = g.members;
  for (const auto& use : g.use) {
    for (const auto& p : providers_) {
      if (p.name != use) continue;
      for (const auto& proxy : p.proxies) out.push_back(proxy.name);
    }
  }
  return out;
}

std::string Outbounds::now_locked(const GroupSpec& g) const {
  auto all = members_locked(g);
  if (all.empty()) return {};
  auto it = selected_.find(g.name);
  // A provider that was read again may have dropped the selected proxy.
  if (it != selected_.end() && std::find(all.begin(), all.end(), it->second) != all.end()) return it->second;
  return all.front();
}

std::vector<std::string> Outbounds::members(std::string_view group) const {
  auto it = group_index_.find(std::string(group));
  if (it == group_index_.end()) return {};
  std::lock_guard lock(mutex_);
  return members_locked(groups_[it->second]);
}

bool Outbounds::has_provider(std::string_view name) const {
  return std::any_of(providers_.begin(), providers_.end(), [&](const ProviderSpec& p) { return p.name == name; });
}

std::vector<std::string> Outbounds::provider_proxies(std::string_view name) const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (const auto& p : providers_) {
    if (p.name != name) continue;
    for (const auto& proxy : p.proxies) out.push_back(proxy.name);
  }
  return out;
}

std::expected<void, std::string> Outbounds::reload_provider(std::string_view name) {
  auto it = std::find_if(providers_.begin(), providers_.end(), [&](const ProviderSpec& p) { return p.name == name; });
  if (it == providers_.end()) return std::unexpected("proxy provider not found");
  auto proxies = read_provider_proxies(*it, [&](const std::string& n) { return exists(n); });
  if (!proxies) return std::unexpected(proxies.error());
  std::lock_guard lock(mutex_);
  it->proxies = std::move(*proxies);
  return {};
}

std::optional<ProxySpec> Outbounds::find_proxy(std::string_view name) const {
  if (auto it = proxy_index_.find(std::string(name)); it != proxy_index_.end()) return proxies_[it->second];
  std::lock_guard lock(mutex_);
  for (const auto& p : providers_) {
    for (const auto& proxy : p.proxies) {
      if (proxy.name == name) return proxy;
    }
  }
  return std::nullopt;
}

bool Outbounds::exists(std::string_view name) const {
  std::string n(name);
  return is_builtin_outbound(n) || proxy_index_.contains(n) || group_index_.contains(n);
}

bool Outbounds::is_group(std::string_view name) const { return group_index_.contains(std::string(name)); }

std::string Outbounds::now(std::string_view group) const {
  auto it = group_index_.find(std::string(group));
  if (it == group_index_.end()) return {};
  std::lock_guard lock(mutex_);
  return now_locked(groups_[it->second]);
}

std::vector<std::string> Outbounds::chain(std::string_view name) const {
  std::vector<std::string> outward{std::string(name)};
  std::lock_guard lock(mutex_);
  // Configurations are loop-free; the bound only guards against a fault elsewhere.
  while (outward.size() < 64) {
    auto g = group_index_.find(outward.back());
    if (g == group_index_.end()) break;
    std::string next = now_locked(groups_[g->second]);
    if (next.empty()) break;
    outward.push_back(std::move(next));
  }
  std::reverse(outward.begin(), outward.end());
  return outward;
}

Outbounds::Select Outbounds::select(std::string_view group, std::string_view member) {
  auto it = group_index_.find(std::string(group));
  if (it == group_index_.end()) return exists(group) ? Select::NotSelectable : Select::UnknownGroup;
  const auto& g = groups_[it->second];
  std::lock_guard lock(mutex_);
  auto all = members_locked(g);
  if (std::find(all.begin(), all.end(), member) == all.end()) return Select::NotMember;
  selected_[g.name] = std::string(member);
  return Select::Ok;
}

std::expected<sys::Socket, DialError> Outbounds::connect_direct(const Target& target, sys::Deadline deadline,
                                                                std::string_view interface_name) const {
  auto addresses = resolver_.lookup(target.host);
  if (!addresses) return std::unexpected(addresses.error());
  DialError last;
  for (const auto& ip : *addresses) {
    auto s = sys::tcp_connect(ip, target.port, deadline, interface_name);
    if (s) return std::move(*s);
    last = dial_tcp_error(sys::join_host_port(ip, target.port), s.error());
    if (s.error().kind == Kind::Timeout) break;
  }
  return std::unexpected(last);
}

std::expected<sys::Socket, DialError> Outbounds::dial(std::string_view proxy, const Target& target,
                                                      sys::Deadline deadline) const {
  return dial_at(proxy, target, deadline, 0);
}

std::expected<sys::Socket, DialError> Outbounds::dial_at(std::string_view proxy, const Target& target,
                                                         sys::Deadline deadline, int depth) const {
  if (depth > 32) return std::unexpected(DialError{Kind::Other, "dialer-proxy chain too deep"});
  if (proxy == "DIRECT") return connect_direct(target, deadline, {});
  if (proxy == "REJECT" || proxy == "REJECT-DROP" || proxy == "PASS") {
    return std::unexpected(DialError{Kind::Other, fmt::format("rejected by {}", proxy)});
  }
  if (is_group(proxy)) {
    auto c = chain(proxy);
    if (c.front() == proxy) return std::unexpected(DialError{Kind::Other, fmt::format("group {} has no members", proxy)});
    return dial_at(c.front(), target, deadline, depth + 1);
  }
  auto found = find_proxy(proxy);
  if (!found) return std::unexpected(DialError{Kind::Other, fmt::format("proxy {} not found", proxy)});
  const ProxySpec& p = *found;
  if (p.type != "socks5" && p.type != "http" && p.type != "ss") {
    return std::unexpected(DialError{Kind::Other, fmt::format("proxy type {} is not supported by this core", p.type)});
  }
  Target upstream{p.server, p.port};
  std::expected<sys::Socket, DialError> s;
  if (!p.dialer_proxy.empty()) {
    s = dial_at(p.dialer_proxy, upstream, deadline, depth + 1);
  } else {
    s = connect_direct(upstream, deadline, p.interface_name);
  }
  if (!s) return std::unexpected(s.error());
  if (p.type == "ss") return ss_connect(std::move(*s), p, target, deadline);
  std::expected<void, DialError> shaken = p.type == "socks5"
                                              ? socks5_client_connect(*s, target, p.username, p.password, deadline)
                                              : http_client_connect(*s, target, p.username, p.password, deadline);
  if (!shaken) return std::unexpected(shaken.error());
  return std::move(*s);
}

json::Value Outbounds::info(std::string_view name) const {
  json::Object o;
  std::string n(name);
  o.push_back("alive", true);
  o.push_back("history", json::Array{});
  o.push_back("name", n);
  if (auto g = group_index_.find(n); g != group_index_.end()) {
    const auto& spec = groups_[g->second];
    json::Array all;
    for (const auto& m : members(n)) all.emplace_back(m);
    o.push_back("all", std::move(all));
    o.push_back("now", now(n));
    o.push_back("type", std::string(type_word(spec.type)));
    o.push_back("udp", false);
  } else if (auto p = find_proxy(n)) {
    const auto& spec = *p;
    o.push_back("type", std::string(type_word(spec.type)));
    o.push_back("udp", spec.udp);
    o.push_back("dialer-proxy", spec.dialer_proxy);
  } else {
    o.push_back("type", std::string(type_word(n)));
    o.push_back("udp", n == "DIRECT");
  }
  return o;
}

json::Value Outbounds::all_info() const {
  json::Object all;
  for (std::string_view b : {"DIRECT", "REJECT", "REJECT-DROP", "PASS"}) all.push_back(std::string(b), info(b));
  for (const auto& p : proxies_) all.push_back(p.name, info(p.name));
  for (const auto& g : groups_) all.push_back(g.name, info(g.name));
  return json::Object{{"proxies", std::move(all)}};
}

}  // namespace tarvel::testcore
