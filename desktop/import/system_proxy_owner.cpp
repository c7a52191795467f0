/*
 * Finds the program behind the system proxy by narrowing down step by step. A reading of the proxy
 * setting is parsed into one host and port, a host that is not loopback ends the search, the port
 * is compared with the application's own ports, and last the program listening on it is looked up
 * and given a product name. A step that finds nothing ends the search with an empty result instead
 * of an error.
 */
#include "desktop/import/system_proxy_owner.h"

#include <algorithm>
#include <map>

#include "common/text/ip_address.h"
#include "common/text/py_str.h"
#include "desktop/platform/port_owners.h"
#include "desktop/settings/full_lower.h"

namespace tarvel::imports {

namespace {

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

std::string_view trim(std::string_view text) {
  auto begin = text.find_first_not_of(kWhitespace);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kWhitespace);
  return text.substr(begin, end - begin + 1);
}

std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts digits only, so signs, spaces and empty text give none: "+80" fails at its first
// character.
std::optional<std::uint16_t> port_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the sum small: at most 65535 * 10 + 9 = 655359 is ever held,
    // so a long run of digits cannot overflow 32 bits.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

std::optional<std::uint64_t> non_negative_int(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_u64()) return value->as_u64();
  if (value->is_i64() && value->as_i64() >= 0) return static_cast<std::uint64_t>(value->as_i64());
  return std::nullopt;
}

bool own_port(const json::Value& settings, std::uint16_t port) {
  if (const json::Value* routes = settings.get("routes"); routes != nullptr && routes->is_array()) {
    for (const auto& route : routes->as_array()) {
      if (!route.is_object()) continue;
      if (non_negative_int(route.get("port")) == std::optional<std::uint64_t>(port)) return true;
    }
  }
  const json::Value* smart = settings.get("smart_routing");
  if (smart != nullptr && smart->is_object() && json::truthy(smart->get("enabled"))) {
    std::uint64_t smart_port = non_negative_int(smart->get("port")).value_or(7900);
    if (smart_port == port) return true;
  }
  return false;
}

}  // namespace

std::optional<ProxyServerEntry> parse_proxy_server_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::map<std::string, std::string, std::less<>> entries;
  std::size_t start = 0;
  // After the last piece start becomes size + 1, which ends the loop; a trailing ";" adds one
  // empty piece that is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = trim(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    std::size_t equals = piece.rfind('=');
    if (equals == std::string_view::npos) {
      entries["all"] = std::string(piece);
    } else if (equals == 0) {
      entries["all"] = std::string(piece.substr(1));
    } else {
      entries[ascii_lower(piece.substr(0, equals))] = std::string(piece.substr(equals + 1));
    }
  }
  // The order is the preference, and an entry without a usable host and port moves on to the next
  // key instead of ending the search.
  for (std::string_view key : {"https", "all", "http", "socks"}) {
    auto found = entries.find(key);
    if (found == entries.end() || found->second.empty()) continue;
    std::string_view value = found->second;
    if (auto scheme = value.rfind("://"); scheme != std::string_view::npos) value.remove_prefix(scheme + 3);
    while (!value.empty() && value.back() == '/') value.remove_suffix(1);
    // The last colon splits off the port, as an IPv6 host has colons of its own: "[::1]:7890"
    // gives "[::1]" and 7890.
    std::size_t colon = value.rfind(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    auto port = port_digits(value.substr(colon + 1));
    if (!port) continue;
    return ProxyServerEntry{key == "socks" ? "socks" : "http", std::string(strip_brackets(value.substr(0, colon))), *port};
  }
  return std::nullopt;
}

std::optional<SystemProxyEndpoint> read_windows_proxy_settings(const ProxySettingsReading& read) {
  if (!read) return std::nullopt;
  auto reading = read();
  if (!reading || !reading->is_object()) return std::nullopt;
  if (!json::truthy(reading->get("enabled"))) return std::nullopt;
  const json::Value* server = reading->get("server");
  if (!json::truthy(server)) return std::nullopt;
  auto entry = parse_proxy_server_value(text::py_str(*server));
  // A socks entry comes back only when no https, plain or http entry was usable, so this drops
  // settings that name no HTTP proxy.
  if (!entry || entry->scheme != "http") return std::nullopt;
  return SystemProxyEndpoint{std::move(entry->host), entry->port};
}

bool is_loopback_host(std::string_view host) {
  if (ascii_lower(host) == "localhost") return true;
  auto address = text::parse_ip_address(host);
  if (!address) return false;
  if (!address->v6) return address->bytes[0] == 127;
  // A mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the first number of the
  // dotted form.
  if (address->is_v4_mapped()) return address->bytes[12] == 127;
  return std::all_of(address->bytes.begin(), address->bytes.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
         address->bytes[15] == 1;
}

std::string process_image_name(std::uint32_t pid) {
  if (auto path = platform::process_image_path(pid)) {
    std::string_view full = *path;
    std::size_t slash = full.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? full : full.substr(slash + 1);
    if (!name.empty()) return std::string(name);
  }
  return process_snapshot_name(pid).value_or(std::string());
}

std::string proxy_software_display_name(std::string_view name) {
  std::string lowered = settings::full_lowercase(name);
  // The suffix is cut after lowering, so "XRAY.EXE" becomes "xray"; the table's keys are lower
  // case and would miss the unlowered text.
  if (lowered.ends_with(".exe")) lowered.resize(lowered.size() - 4);
  for (const auto& product : KnownProxyProducts) {
    if (lowered.find(product.key) != std::string::npos) return std::string(product.name);
  }
  return {};
}

std::optional<json::Value> find_system_proxy_owner(const ProxySettingsReading& read, bool core_running,
                                                   const json::Value& settings) {
  auto endpoint = read_windows_proxy_settings(read);
  if (!endpoint || !is_loopback_host(endpoint->host)) return std::nullopt;
  const std::uint16_t port = endpoint->port;
  // Without the own core running the own ports serve nothing, whatever the settings say.
  if (core_running && own_port(settings, port)) {
    return json::Value(json::Object{{"tarvel", true}, {"port", json::Value::u64(port)}});
  }
  auto owners = platform::tcp_port_owners({port});
  if (!owners || owners->empty()) return std::nullopt;
  const platform::PortOwner& owner = owners->front();
  std::string process = owner.process;
  // An empty name, or a text holding the words for "permission" or "cannot", is taken as no name,
  // and the program is looked up by its pid.
  if (process.empty() || process.find("权限") != std::string::npos || process.find("无法") != std::string::npos) {
    process = process_image_name(owner.pid);
  }
  std::string client = proxy_software_display_name(process);
  // An unknown product is shown under its program name, and a general label is used when that is
  // empty too, so client is never empty.
  if (client.empty()) client = process;
  if (client.empty()) client = "代理软件";
  return json::Value(json::Object{{"tarvel", false},
                                  {"pid", json::Value::u64(owner.pid)},
                                  {"port", json::Value::u64(port)},
                                  {"process", std::move(process)},
                                  {"client", std::move(client)}});
}

}  // namespace tarvel::imports
