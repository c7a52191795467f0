#include "probe/exits.h"

#include <atomic>
#include <thread>

#include "common/sync/named_thread.h"
#include "common/sys/outside_endpoints.h"
#include "probe/https_get.h"
#include "probe/network.h"

namespace probe {

namespace sys = tarvel::sys;
using namespace std::chrono_literals;

namespace {

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string withoutScheme(const std::string& base) {
  auto at = base.find("://");
  return at == std::string::npos ? base : base.substr(at + 3);
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool tunnelReady(const std::string& listener, const std::string& controller) {
  auto at = splitHostPort(listener);
  if (!at) return false;
  auto s = sys::tcp_connect(at->host, at->port, sys::deadline_in(1s));
  if (!s) return false;
  auto deadline = sys::deadline_in(2s);
  if (!s->write_all("CONNECT " + controller + " HTTP/1.1\r\nHost: " + controller + "\r\n\r\n", deadline)) return false;
  std::string rest;
  auto head = readResponseHead(*s, rest, deadline, 4096);
  if (!head || head->status != 200) return false;
  if (!s->write_all("GET /version HTTP/1.1\r\nHost: " + controller + "\r\nConnection: close\r\n\r\n", deadline)) {
    return false;
  }
  std::string tunnelled = rest;
  return readResponseHead(*s, tunnelled, deadline).has_value();
}

bool waitRouting(const context& ctx, const std::string& listener, const std::string& controller,
                 std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (ctx.done()) return false;
    if (tunnelReady(listener, controller)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    if (!ctx.sleep_until(std::chrono::steady_clock::now() + 30ms)) return false;
  }
}

bool waitListener(const context& ctx, const std::string& address, std::chrono::milliseconds limit) {
  auto at = splitHostPort(address);
  if (!at) return false;
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (sys::tcp_connect(at->host, at->port, sys::deadline_in(200ms))) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    if (!ctx.sleep_until(std::chrono::steady_clock::now() + 30ms)) return false;
  }
}

std::string exitLookup::sample(const context& ctx, const std::string& listener) const {
  if (!waitListener(ctx, listener, ready)) return {};
  auto at = splitHostPort(listener);
  if (!at) return {};
  for (const std::string& host : hosts) {
    if (ctx.done()) return {};
    httpsRequest request;
    request.proxyHost = at->host;
    request.proxyPort = at->port;
    request.host = host;
    request.headers = {{"Accept", "text/plain"}, {"User-Agent", "Tarvel-Network-Check/1"}};
    request.bodyLimit = echoBodyLimit;
    auto answer = httpsGet(ctx, request, sys::deadline_in(timeout));
    if (!answer || answer->status != 200) continue;
    auto address = tarvel::text::parse_ip_address(trimSpace(answer->body));
    if (address && publicAddress(*address)) return address->to_string();
  }
  return {};
}

void exitLookup::round(const context& ctx, const std::function<void(const event&)>& write,
                       const std::vector<std::string>& names, const std::vector<std::string>& listeners) const {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    while (!ctx.done()) {
      std::size_t i = next.fetch_add(1);
      if (i >= names.size()) return;
      std::string ip = sample(ctx, listeners[i]);
      if (ctx.done()) return;
      event e;
      e.kind = "exit";
      e.name = names[i];
      e.ip = ip;
      write(e);
    }
  };
  std::vector<std::jthread> threads;
  std::size_t workers = std::min(names.size(), maxExitWorkers);
  for (std::size_t i = 0; i < workers; ++i) {
    auto thread = tarvel::sync::spawn_named("exit-worker", work);
    if (!thread) break;
    threads.push_back(std::move(*thread));
  }
  if (threads.empty() && workers > 0) work();
  for (auto& t : threads) t.join();
}

std::expected<void, std::string> exitRound(const context& ctx, const exitLookup& lookup,
                                           const std::function<void(const event&)>& write, const command& cmd) {
  std::size_t n = cmd.names.size();
  auto ports = freePorts(n + 1);
  if (!ports) return std::unexpected(ports.error().message);
  json::Array listeners;
  auto listener = [](std::string name, std::uint16_t port, std::string proxy) {
    return json::Value(json::Object{{"name", std::move(name)}, {"type", "mixed"}, {"listen", "127.0.0.1"},
                                    {"port", port}, {"udp", false}, {"proxy", std::move(proxy)}});
  };
  listeners.push_back(listener("canary", ports->back(), "DIRECT"));
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < n; ++i) {
    listeners.push_back(listener("exit-" + std::to_string(i), (*ports)[i], cmd.names[i]));
    addresses.push_back(loopback((*ports)[i]));
  }
  json::Object overrides{{"listeners", std::move(listeners)}};
  auto started = startCore(ctx, &overrides, cmd);
  if (!started) return std::unexpected(started.error().message);
  std::shared_ptr<core> c = std::move(*started);
  struct closer {
    std::shared_ptr<core>& c;
    ~closer() { c->close(); }
  } closeOnReturn{c};
  if (!waitRouting(ctx, loopback(ports->back()), withoutScheme(c->controller().base), 4s)) {
    if (!ctx.done()) return std::unexpected("core did not start routing");
    return {};
  }
  lookup.round(ctx, write, cmd.names, addresses);
  return {};
}

void exitTask(const context& ctx, writer& out, command cmd) {
  auto start = std::chrono::steady_clock::now();
  exitLookup lookup;
  lookup.hosts = tarvel::sys::outside_endpoints().ip_echo_hosts;
  auto finished = exitRound(ctx, lookup, [&](const event& e) {
    event withId = e;
    withId.id = cmd.id;
    out.send(withId);
  }, cmd);
  if (!finished && !ctx.done()) {
    out.send(event::error(cmd.id, textExitsFailed));
    return;
  }
  out.send(event::done(cmd.id, start, ctx.done()));
}

}  // namespace probe
