/*
 * Supplies the network checks with facts about the machine and with the results of two HTTP
 * probes, one for the public address and one for a CDN trace. The machine lookups mostly forward
 * to the platform layer. Each probe opens its own connection, directly or through the given proxy,
 * then sends one request, reads the head and reads a bounded body in that order. The probes that
 * return JSON report failure as ok false with a short text. Code reaches all this through
 * network_check_env(), which prefers an instance installed for the current thread over one shared
 * default.
 */
#include "desktop/checks/transport/network_check_env.h"

#include <chrono>

#include <fmt/format.h>

#include "common/sys/outside_endpoints.h"
#include "common/text/unicode.h"
#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/exit/exit_lookups.h"
#include "desktop/checks/transport/check_transport.h"
#include "desktop/platform/internet_settings.h"
#include "desktop/platform/network_adapters.h"

namespace tarvel::checks {

namespace {

// In seconds. The client applies it to each read, so a slow probe as a whole can take longer.
constexpr double kProbeTimeout = 6.0;

// Returns a reference so that a scope can swap the value in place. Each thread starts with an
// empty slot, so a thread started inside a scope does not inherit its environment.
std::shared_ptr<NetworkCheckEnv>& thread_slot() {
  thread_local std::shared_ptr<NetworkCheckEnv> slot;
  return slot;
}

// A time-out, the failure's own text when it carries one, else a plain failure.
std::string failure_text(const ProbeError& error) {
  // Tested before the text, so a time-out reads the same whatever text the error carries.
  if (error.kind == ProbeError::Kind::Timeout) return "连接超时";
  if (!error.text.empty()) return error.text;
  return "连接失败";
}

}  // namespace

std::expected<std::pair<std::string, std::string>, settings::AppError> NetworkCheckEnv::default_route_adapter() {
  return platform::default_outbound_adapter();
}

std::expected<std::vector<platform::PortOwner>, settings::AppError> NetworkCheckEnv::tcp_port_owner(
    const std::vector<std::uint16_t>& ports) {
  return platform::tcp_port_owners(ports);
}

std::expected<json::Value, settings::AppError> NetworkCheckEnv::system_proxy_settings() {
  return platform::system_proxy_status(*platform::default_internet_settings_store());
}

std::string NetworkCheckEnv::outbound_local_address(const std::string& adapter) {
  return platform::outbound_local_address(adapter);
}

// IPv4 rows come first. A table that cannot be read is skipped, so an empty result may mean either
// no routes or two failed reads.
std::vector<sys::RouteRow> NetworkCheckEnv::system_routes() {
  std::vector<sys::RouteRow> rows;
  for (auto* table : {&sys::ipv4_routes, &sys::ipv6_routes}) {
    if (auto read = table()) rows.insert(rows.end(), read->begin(), read->end());
  }
  return rows;
}

// Asks a service that answers with nothing but the caller's address, and accepts the reply only if
// it is status 200, ASCII and, once trimmed, a valid IP address.
std::expected<std::string, ProbeError> NetworkCheckEnv::echo_public_ip(const std::string& host,
                                                                       const std::optional<ProxyEndpoint>& proxy) {
  HttpConnection connection = open_http_connection(host, proxy, kProbeTimeout);
  // Host has to stay among the first three headers, the only ones the client checks before adding
  // its own; further down it would be sent twice.
  Headers headers{{"Host", host}, {"Connection", "close"}, {"User-Agent", std::string(kTraceUserAgent)}};
  if (auto sent = send_request(connection, "GET", "/", headers); !sent) return std::unexpected(sent.error());
  auto response = get_response(connection);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return std::unexpected(ProbeError::message(fmt::format("公网 IP 服务返回 HTTP {}", response->status)));
  }
  auto body = read_body(*response, 128);
  if (!body) return std::unexpected(body.error());
  // Cut here as well, so the checks below never handle more than 128 bytes whatever read_body
  // handed back.
  if (body->size() > 128) body->resize(128);
  // Done before parsing, so the message below can only quote ASCII text.
  if (!text::is_ascii(*body)) return std::unexpected(ProbeError::message("'ascii' codec can't decode the response"));
  std::string_view trimmed = text::trim_space(*body);
  auto address = read_ip_text(trimmed);
  if (!address) {
    return std::unexpected(
        ProbeError::message(fmt::format("'{}' does not appear to be an IPv4 or IPv6 address", trimmed)));
  }
  return canonical_ip_text(*address);
}

// Tries two services in turn and returns the first success. If both fail, only the second one's
// error is reported.
json::Value NetworkCheckEnv::direct_public_ip(const std::optional<ProxyEndpoint>& proxy) {
  std::string last;
  for (const char* name : {"echo_v4_a", "echo_v4_b"}) {
    std::string host = sys::check_host(name);
    // Restarted for each service: if the first times out after 6 s and the second answers in 40
    // ms, the latency is 40.
    auto start = std::chrono::steady_clock::now();
    auto answer = echo_public_ip(host, proxy);
    if (answer) {
      return json::Object{{"ok", true},
                          {"ip", *answer},
                          {"latency", json::Value(elapsed_ms_of(std::chrono::steady_clock::now() - start))},
                          {"service", host}};
    }
    last = failure_text(answer.error());
  }
  return json::Object{{"ok", false}, {"error", last}};
}

// Any complete HTTP answer counts as ok and carries its status; the address fields are added only
// for a 200 with a valid ip entry.
json::Value NetworkCheckEnv::cdn_trace(const std::string& host, const std::optional<ProxyEndpoint>& proxy,
                                       const TraceInspector* inspector) {
  auto start = std::chrono::steady_clock::now();
  // Declared outside the lambda so that the connection and its local port are still there for the
  // inspector at the end.
  HttpConnection connection = open_http_connection(host, proxy, kProbeTimeout);
  auto exchange = [&]() -> std::expected<std::pair<std::uint16_t, std::string>, ProbeError> {
    // With an inspector the server is asked to keep the connection open, since the inspector looks
    // it up by local port after the answer was read.
    Headers headers{{"Host", host},
                    {"Connection", inspector != nullptr ? "keep-alive" : "close"},
                    {"User-Agent", std::string(kTraceUserAgent)}};
    if (auto sent = send_request(connection, "GET", "/cdn-cgi/trace", headers); !sent) return std::unexpected(sent.error());
    auto response = get_response(connection);
    if (!response) return std::unexpected(response.error());
    auto body = read_body(*response, 4096);
    if (!body) return std::unexpected(body.error());
    if (body->size() > 4096) body->resize(4096);
    return std::make_pair(response->status, std::move(*body));
  };
  auto answered = exchange();
  if (!answered) {
    if (answered.error().kind == ProbeError::Kind::Timeout) return json::Object{{"ok", false}, {"error", "连接超时"}};
    std::string text = probe_error_message(answered.error()).text;
    // A proxy's refusal is recognised by its text, such as "Tunnel connection failed: 407 ...", so
    // that wording must stay in step with the client's.
    bool refused = text.find("Tunnel connection failed") != std::string::npos;
    return json::Object{{"ok", false}, {"error", refused ? "代理拒绝连接" : "连接失败"}};
  }
  // Taken before the parsing and the inspector, so it covers the connection, the request and the
  // body only.
  std::int64_t latency = elapsed_ms_of(std::chrono::steady_clock::now() - start);
  json::Object out{{"ok", true}, {"status", json::Value(static_cast<std::uint64_t>(answered->first))},
                   {"latency", json::Value(latency)}};
  // This reader keeps the trace's own rule: lines end at "\n" only.
  std::vector<std::pair<std::string, std::string>> entries;
  std::string body = text::utf8_lossy(answered->second);
  // A last line without a newline sets start_at to one past the size, which ends the loop.
  for (std::size_t start_at = 0; start_at < body.size();) {
    std::size_t end = body.find('\n', start_at);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + start_at, end - start_at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start_at = end + 1;
    // Splits at the first equals sign, so "a=b=c" gives key "a" and value "b=c". Lines without one
    // are skipped.
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string key(line.substr(0, equals));
    std::string value(line.substr(equals + 1));
    bool replaced = false;
    // A repeated key keeps its first position but takes the latest value.
    for (auto& entry : entries) {
      if (entry.first == key) {
        entry.second = value;
        replaced = true;
      }
    }
    if (!replaced) entries.emplace_back(std::move(key), std::move(value));
  }
  auto find = [&](std::string_view key) -> const std::string* {
    for (const auto& entry : entries) {
      if (entry.first == key) return &entry.second;
    }
    return nullptr;
  };
  const std::string* ip = find("ip");
  if (answered->first == 200 && ip != nullptr && !ip->empty()) {
    if (auto address = read_ip_text(*ip)) {
      auto first = [](const std::string* text, std::size_t count) {
        if (text == nullptr) return std::string();
        std::size_t i = 0;
        // Counts characters and not bytes: after each lead byte the inner loop passes its UTF-8
        // continuation bytes, so the cut never splits a character.
        for (std::size_t taken = 0; i < text->size() && taken < count; ++taken) {
          ++i;
          while (i < text->size() && (static_cast<unsigned char>((*text)[i]) & 0xC0) == 0x80) ++i;
        }
        return text->substr(0, i);
      };
      out.push_back("ip", json::Value(canonical_ip_text(*address)));
      out.push_back("loc", json::Value(first(find("loc"), 2)));
      out.push_back("colo", json::Value(first(find("colo"), 4)));
    }
  }
  // The "clash" entry is absent when nothing was inspected, and null when the inspector ran but
  // found nothing.
  if (inspector != nullptr && connection.local_port && *connection.local_port != 0) {
    auto seen = (*inspector)(*connection.local_port, host);
    out.push_back("clash", seen ? std::move(*seen) : json::Value());
  }
  return json::Value(std::move(out));
}

json::Value NetworkCheckEnv::ip_location(const std::optional<ProxyEndpoint>& proxy, const std::string& address) {
  return lookup_ip_location(proxy, address);
}

// Returns shared ownership, so a caller can go on using an environment after the scope that
// installed it ends.
std::shared_ptr<NetworkCheckEnv> network_check_env() {
  if (const auto& installed = thread_slot()) return installed;
  static const std::shared_ptr<NetworkCheckEnv> fallback = std::make_shared<NetworkCheckEnv>();
  return fallback;
}

// The earlier value is kept, so scopes may nest, provided they end in reverse order.
ScopedNetworkCheckEnv::ScopedNetworkCheckEnv(std::shared_ptr<NetworkCheckEnv> env)
    : previous_(std::exchange(thread_slot(), std::move(env))) {}

// Has to run on the thread that made the scope, because it writes to the current thread's slot.
ScopedNetworkCheckEnv::~ScopedNetworkCheckEnv() { thread_slot() = std::move(previous_); }

}  // namespace tarvel::checks
