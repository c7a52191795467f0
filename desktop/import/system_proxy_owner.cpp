#include "desktop/import/system_proxy_owner.h"

#include <array>
#include <map>
#include <utility>

#include "common/text/ip_address.h"
#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "desktop/settings/full_lower.h"

namespace tarvel::imports {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kKnownProxyProducts = {{
    {"verge-mihomo", "Clash Verge"}, {"clash-verge", "Clash Verge"}, {"clash-meta", "Clash Meta"},
    {"clash for windows", "Clash for Windows"}, {"mihomo", "Mihomo"}, {"clash", "Clash"}, {"v2rayn", "v2rayN"},
    {"xray", "Xray"}, {"v2ray", "V2Ray"}, {"nekoray", "NekoRay"}, {"nekobox", "NekoBox"}, {"sing-box", "sing-box"},
    {"hiddify", "Hiddify"}, {"shadowsocks", "Shadowsocks"}, {"karing", "Karing"}, {"flclash", "FlClash"},
    {"tarvel", "Tarvel"},
}};

std::optional<ProxyServerEntry> entry_of(std::string_view scheme, std::string_view value) {
  if (std::size_t at = value.rfind("://"); at != std::string_view::npos) value.remove_prefix(at + 3);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = value.substr(0, colon);
  std::string_view port = value.substr(colon + 1);
  if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned number = static_cast<unsigned>(std::stoul(std::string(port)));
  if (number > 65535) return std::nullopt;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return ProxyServerEntry{scheme == "socks" ? "socks" : "http", std::string(host), static_cast<std::uint16_t>(number)};
}

}  // namespace

std::optional<ProxyServerEntry> parse_proxy_server_value(std::string_view text) {
  std::map<std::string, std::string, std::less<>> entries;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text::trim_space(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    std::size_t equals = piece.rfind('=');
    if (equals == std::string_view::npos || equals == 0) {
      entries["all"] = std::string(equals == 0 ? piece.substr(1) : piece);
    } else {
      entries[settings::full_lowercase(piece.substr(0, equals))] = std::string(piece.substr(equals + 1));
    }
  }
  for (std::string_view key : {"https", "all", "http", "socks"}) {
    auto found = entries.find(key);
    if (found == entries.end() || found->second.empty()) continue;
    if (auto entry = entry_of(key, found->second)) return entry;
  }
  return std::nullopt;
}

std::optional<SystemProxyEndpoint> read_windows_proxy_settings(const std::optional<json::Value>& reading) {
  if (!reading || !reading->is_object()) return std::nullopt;
  const json::Value* enabled = reading->get("enabled");
  const json::Value* server = reading->get("server");
  if (enabled == nullptr || !enabled->truthy() || server == nullptr || !server->truthy()) return std::nullopt;
  auto entry = parse_proxy_server_value(text::py_str(*server));
  if (!entry || entry->scheme != "http") return std::nullopt;
  return SystemProxyEndpoint{entry->host, entry->port};
}

bool is_loopback_host(std::string_view host) {
  if (text::ascii_lower(host) == "localhost") return true;
  auto address = text::parse_ip_address(host);
  if (!address) return false;
  const auto& b = address->bytes;
  if (!address->v6) return b[0] == 127;
  bool zero_head = true;
  for (int i = 0; i < 10; ++i) zero_head = zero_head && b[i] == 0;
  if (zero_head && b[10] == 0xff && b[11] == 0xff) return b[12] == 127;
  bool loopback = zero_head && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
  return loopback;
}

std::string proxy_software_display_name(std::string_view executable) {
  std::string name = settings::full_lowercase(executable);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  for (const auto& [key, product] : kKnownProxyProducts) {
    if (name.find(key) != std::string::npos) return std::string(product);
  }
  return {};
}

}  // namespace tarvel::imports
