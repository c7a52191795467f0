#include "testcore/listeners.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/sync/named_thread.h"
#include "common/text/base64.h"
#include "testcore/inbound.h"
#include "testcore/log.h"
#include "testcore/rules.h"

namespace tarvel::testcore {
namespace {

using namespace std::chrono_literals;
using Kind = sys::NetError::Kind;

constexpr auto kHandshakeTime = 10s;
constexpr auto kDialTime = 10s;

// Reads more bytes into buf; false when the client closed, failed or took too long.
bool read_more(sys::Socket& s, std::string& buf, sys::Deadline deadline) {
  char tmp[4096];
  auto n = s.read_some(tmp, sizeof tmp, deadline);
  if (!n || *n == 0) return false;
  buf.append(tmp, *n);
  return true;
}

std::uint8_t socks_code(const DialError& e, bool rejected) {
  if (rejected) return 2;
  switch (e.kind) {
    case Kind::Refused: return 5;
    case Kind::Unreachable:
    case Kind::NoSuchHost:
    case Kind::Timeout: return 4;
    default: return 1;
  }
}

std::string http_error(int status, std::string_view reason) {
  return fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status, reason);
}

struct Opened {
  sys::Socket remote;
  std::shared_ptr<Tracked> tracked;
};

// Decides the route, dials it and records the connection; the error is logged.
std::expected<Opened, std::pair<DialError, bool>> open_outbound(Core& core, const Runtime& rt,
                                                                 const ListenerSpec& listener, sys::Socket& client,
                                                                 const Target& target, std::string_view inbound_type) {
  ConnectionFacts facts = facts_for(rt, listener, inbound_type, target);
  RouteDecision route = decide_route(rt, listener, facts);
  std::vector<std::string> chains = rt.outbounds.chain(route.outbound);
  const std::string& leaf = chains.front();
  std::string source = sys::join_host_port(client.peer_ip(), client.peer_port());
  std::string destination = sys::join_host_port(target.host, target.port);
  std::string match = route.rule.empty() ? std::string() : fmt::format(" (match {}/{})", route.rule, route.payload);
  bool rejected = leaf == "REJECT" || leaf == "REJECT-DROP" || leaf == "PASS";
  if (rejected) {
    log_message(LogLevel::Info, fmt::format("[TCP] {}({}) --> {}{} rejected by {}", source, listener.name, destination,
                                            match, route.outbound));
    return std::unexpected(std::make_pair(DialError{Kind::Other, "rejected"}, true));
  }
  auto remote = rt.outbounds.dial(leaf, target, sys::deadline_in(kDialTime));
  if (!remote) {
    log_message(LogLevel::Warning, fmt::format("[TCP] dial {}{} {} --> {} error: {}", route.outbound, match, source,
                                               destination, remote.error().text));
    return std::unexpected(std::make_pair(remote.error(), false));
  }
  std::string chain_text;
  for (auto it = chains.rbegin(); it != chains.rend(); ++it) chain_text += (chain_text.empty() ? "" : "/") + *it;
  log_message(LogLevel::Info, fmt::format("[TCP] {}({}) --> {}{} using {}", source, listener.name, destination,
                                          route.rule.empty() ? "" : fmt::format(" match {}/{}", route.rule, route.payload),
                                          chain_text));
  auto tracked = core.tracker.open();
  bool literal = sys::is_ip_literal(target.host);
  // An IP rule may have looked the name up; the record shows the address it used.
  std::string destination_ip = literal ? target.host : (facts.ip ? facts.ip->to_string() : std::string());
  tracked->metadata = json::Object{
      {"network", "tcp"},
      {"type", std::string(inbound_type)},
      {"sourceIP", client.peer_ip()},
      {"destinationIP", destination_ip},
      {"sourcePort", std::to_string(client.peer_port())},
      {"destinationPort", std::to_string(target.port)},
      {"inboundIP", client.local_ip()},
      {"inboundPort", std::to_string(client.local_port())},
      {"inboundName", listener.name},
      {"inboundUser", ""},
      {"host", literal ? std::string() : target.host},
      {"dnsMode", "normal"},
      {"process", ""},
      {"processPath", ""},
      {"specialProxy", ""},
      {"specialRules", ""},
      {"remoteDestination", remote->peer_ip()},
      {"sniffHost", ""},
  };
  tracked->chains = std::move(chains);
  tracked->rule = route.rule;
  tracked->payload = route.payload;
  return Opened{std::move(*remote), std::move(tracked)};
}

void run_relay(Core& core, sys::Socket& client, Opened& opened) {
  opened.tracked->attach(&client, &opened.remote);
  sys::relay(client, opened.remote, opened.tracked->counters);
  opened.tracked->detach();
  core.tracker.close(opened.tracked);
}

// Compares without stopping at the first differing byte.
bool same_secret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool accepted_user(const ListenerSpec& listener, std::string_view user, std::string_view password) {
  bool ok = false;
  for (const auto& [u, p] : listener.users) ok |= same_secret(u, user) && same_secret(p, password);
  return ok;
}

// "Basic <base64 of user:password>".
bool accepted_basic(const ListenerSpec& listener, std::string_view header) {
  constexpr std::string_view scheme = "Basic ";
  if (header.size() <= scheme.size() || header.substr(0, scheme.size()) != scheme) return false;
  auto decoded = text::base64_decode(header.substr(scheme.size()));
  if (!decoded) return false;
  std::string pair(decoded->begin(), decoded->end());
  auto colon = pair.find(':');
  if (colon == std::string::npos) return false;
  return accepted_user(listener, std::string_view(pair).substr(0, colon), std::string_view(pair).substr(colon + 1));
}

void serve_socks5(Core& core, const Runtime& rt, const ListenerSpec& listener, sys::Socket& client, std::string buf,
                  sys::Deadline deadline) {
  ParseResult<Socks5Greeting> hello;
  while ((hello = parse_socks5_greeting(buf)).state == Parsed::NeedMore) {
    if (!read_more(client, buf, deadline)) return;
  }
  if (hello.state == Parsed::Error) return;
  if (!listener.users.empty()) {
    if (!hello.value.offers_password) {
      (void)client.write_all(std::string("\x05\xff", 2), deadline);
      return;
    }
    if (!client.write_all(std::string("\x05\x02", 2), deadline)) return;
    buf.erase(0, hello.consumed);
    ParseResult<Socks5Credentials> auth;
    while ((auth = parse_socks5_credentials(buf)).state == Parsed::NeedMore) {
      if (!read_more(client, buf, deadline)) return;
    }
    if (auth.state == Parsed::Error || !accepted_user(listener, auth.value.username, auth.value.password)) {
      (void)client.write_all(std::string("\x01\x01", 2), deadline);
      return;
    }
    if (!client.write_all(std::string("\x01\x00", 2), deadline)) return;
    buf.erase(0, auth.consumed);
  } else {
    if (!hello.value.offers_no_auth) {
      (void)client.write_all(std::string("\x05\xff", 2), deadline);
      return;
    }
    if (!client.write_all(std::string("\x05\x00", 2), deadline)) return;
    buf.erase(0, hello.consumed);
  }
  ParseResult<Socks5Request> req;
  while ((req = parse_socks5_request(buf)).state == Parsed::NeedMore) {
    if (!read_more(client, buf, deadline)) return;
  }
  if (req.state == Parsed::Error) {
    (void)client.write_all(socks5_reply(req.error == "address type not supported" ? 8 : 1), deadline);
    return;
  }
  if (req.value.command != 1) {
    (void)client.write_all(socks5_reply(7), deadline);
    return;
  }
  auto opened = open_outbound(core, rt, listener, client, Target{req.value.host, req.value.port}, "Socks5");
  if (!opened) {
    (void)client.write_all(socks5_reply(socks_code(opened.error().first, opened.error().second)), deadline);
    return;
  }
  if (!client.write_all(socks5_reply(0), deadline)) {
    core.tracker.close(opened->tracked);
    return;
  }
  std::string early = buf.substr(req.consumed);
  if (!early.empty() && !opened->remote.write_all(early, sys::deadline_in(kDialTime))) {
    core.tracker.close(opened->tracked);
    return;
  }
  opened->tracked->counters.up += early.size();
  run_relay(core, client, *opened);
}

void serve_http(Core& core, const Runtime& rt, const ListenerSpec& listener, sys::Socket& client, std::string buf, sys::Deadline deadline) {
  ParseResult<HttpProxyRequest> req;
  while ((req = parse_http_proxy_head(buf)).state == Parsed::NeedMore) {
    if (!read_more(client, buf, deadline)) return;
  }
  if (req.state == Parsed::Error) {
    if (client.write_all(http_error(400, "Bad Request"), deadline)) client.linger_close();
    return;
  }
  const auto& r = req.value;
  if (!listener.users.empty() && !accepted_basic(listener, r.proxy_authorization)) {
    if (client.write_all("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"mihomo\"\r\n"
                         "Content-Length: 0\r\nConnection: close\r\n\r\n",
                         deadline)) {
      client.linger_close();
    }
    return;
  }
  auto opened = open_outbound(core, rt, listener, client, Target{r.host, r.port}, r.connect ? "HTTPS" : "HTTP");
  if (!opened) {
    if (opened.error().second) {
      (void)client.write_all(http_error(403, "Forbidden"), deadline);
    } else if (opened.error().first.kind == Kind::Timeout) {
      (void)client.write_all(http_error(504, "Gateway Timeout"), deadline);
    } else {
      (void)client.write_all(http_error(502, "Bad Gateway"), deadline);
    }
    return;
  }
  std::string early = buf.substr(req.consumed);
  if (r.connect) {
    if (!client.write_all("HTTP/1.1 200 Connection established\r\n\r\n", deadline)) {
      core.tracker.close(opened->tracked);
      return;
    }
  } else {
    early = r.forward_head + early;
  }
  if (!early.empty() && !opened->remote.write_all(early, sys::deadline_in(kDialTime))) {
    core.tracker.close(opened->tracked);
    return;
  }
  opened->tracked->counters.up += early.size();
  run_relay(core, client, *opened);
}

}  // namespace

void accept_loop(Core& core, const ListenerSpec& listener, std::shared_ptr<sys::Listener> socket) {
  while (true) {
    auto client = socket->accept(sys::no_deadline());
    if (!client) {
      if (client.error().kind == Kind::Closed) return;
      continue;
    }
    if (!core.inbound_slots.try_take()) {
      // One line a second at most, so a flood of clients does not become a flood of lines.
      static std::atomic<std::int64_t> last_logged{0};
      auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
      if (last_logged.exchange(now) != now) {
        log_message(LogLevel::Warning, fmt::format("[{}] too many connections, closing new ones", listener.name));
      }
      continue;
    }
    // The slot goes back however the connection ends; without a thread the client is closed.
    bool started = sync::spawn_detached_named("inbound", [&core, listener, c = std::move(*client)]() mutable {
      (void)sync::run_guarded("inbound", [&] { serve_inbound(core, listener, std::move(c)); });
      core.inbound_slots.give_back();
    });
    if (!started) core.inbound_slots.give_back();
  }
}

void serve_inbound(Core& core, const ListenerSpec& listener, sys::Socket client) {
  auto rt = core.runtime();
  auto deadline = sys::deadline_in(kHandshakeTime);
  std::string buf;
  if (!read_more(client, buf, deadline)) return;
  bool socks = static_cast<unsigned char>(buf[0]) == 5;
  if (socks && listener.type != "http") {
    serve_socks5(core, *rt, listener, client, std::move(buf), deadline);
  } else if (!socks && listener.type != "socks") {
    serve_http(core, *rt, listener, client, std::move(buf), deadline);
  } else if (!socks) {
    // A socks listener answers anything else with a SOCKS5 refusal and closes.
    (void)client.write_all(std::string("\x05\xff", 2), deadline);
  } else {
    (void)client.write_all(http_error(400, "Bad Request"), deadline);
  }
}

}  // namespace tarvel::testcore
