#include "coreconfig/nodes.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/text/idna.h"
#include "common/text/ip_address.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"

namespace coreconfig {

namespace txt = tarvel::text;

namespace {

constexpr std::string_view kHostInvalid = "无效的节点主机";
constexpr std::string_view kProtocolInvalid = "节点协议或端口无效";
constexpr std::string_view kPluginUnsupported = "不支持的节点插件";
constexpr std::string_view kTransportInvalid = "节点传输选项无效";
constexpr std::string_view kPortInvalid = "端口必须是 1 到 65535 之间的整数。";

// Tables are built once and never destroyed, so threads still running at exit can use them.
using Words = std::set<std::string, std::less<>>;

// A table text split at spaces.
Words words(std::string_view text) {
  Words set;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) set.emplace(text.substr(at, end - at));
    at = end + 1;
  }
  return set;
}

const auto& protocols() {
  static const Words& w = *new Words(words("http socks5 ss ssr vmess vless trojan hysteria hysteria2 tuic snell anytls"));
  return w;
}

const auto& allowedKeys() {
  static const Words& w = *new Words(words(
      "name type server port username password cipher udp tls sni servername skip-cert-verify client-fingerprint "
      "fingerprint uuid alterId network flow packet-encoding xudp encryption tfo fast-open dialer-proxy plugin obfs "
      "obfs-password protocol protocol-param obfs-param auth-str auth up down ports hop-interval "
      "congestion-controller udp-relay-mode reduce-rtt disable-sni version psk heartbeat-interval udp-over-tcp "
      "ip-version alpn ws-path"));
  return w;
}

const Words* nestedKeys(std::string_view key) {
  static const Words& ws = *new Words(words("path headers max-early-data early-data-header-name v2ray-http-upgrade "
                                "v2ray-http-upgrade-fast-open"));
  static const Words& grpc = *new Words(words("grpc-service-name"));
  static const Words& reality = *new Words(words("public-key short-id support-x25519mlkem768"));
  static const Words& h2 = *new Words(words("host path"));
  static const Words& http = *new Words(words("method path headers"));
  static const Words& plugin = *new Words(words("mode host path tls skip-cert-verify mux headers fingerprint"));
  static const Words& smux = *new Words(words("enabled protocol max-connections min-streams max-streams padding"));
  if (key == "ws-opts") return &ws;
  if (key == "grpc-opts") return &grpc;
  if (key == "reality-opts") return &reality;
  if (key == "h2-opts") return &h2;
  if (key == "http-opts") return &http;
  if (key == "plugin-opts") return &plugin;
  if (key == "smux") return &smux;
  return nullptr;
}

bool simple(const Value& v) {
  if (v.is_string() || v.is_bool() || v.is_number()) return true;
  if (!v.is_array()) return false;
  return std::all_of(v.as_array().begin(), v.as_array().end(), [](const Value& e) { return e.is_string(); });
}

bool headers(const Value& v) {
  if (!v.is_object()) return false;
  return std::all_of(v.as_object().begin(), v.as_object().end(), [](const auto& m) { return simple(m.value); });
}

// Plain Punycode of every label with non-ASCII characters; labels already in "xn--" form
// must decode. No mapping and no other checks.
std::optional<std::string> punycodeHost(std::string_view host) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t dot = host.find('.', at);
    std::string_view label = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    std::string converted(label);
    if (label.starts_with("xn--")) {
      std::string_view encoded = label.substr(4);
      // A delimiter that stands first with no basic code points before it is refused.
      if (!encoded.empty() && encoded.rfind('-') == 0) return std::nullopt;
      auto decoded = txt::punycode_decode(encoded);
      if (!decoded) return std::nullopt;
      converted = *decoded;
    }
    if (!txt::is_ascii(converted)) {
      auto encoded = txt::punycode_encode(converted);
      if (!encoded) return std::nullopt;
      converted = "xn--" + *encoded;
    }
    out += converted;
    if (dot == std::string_view::npos) break;
    out += '.';
    at = dot + 1;
  }
  return out;
}

std::string typeText(const Value* v) {
  if (v == nullptr) return "";
  if (v->is_string()) return v->as_string();
  if (v->is_number()) return text(v);
  return "\x01";  // never a protocol
}

std::string trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

Error failure(std::string_view message) { return Error{std::string(message)}; }

}  // namespace

bool hostName(std::string_view host) {
  static const txt::Regex& pattern = *new txt::Regex(txt::Regex::must("^[a-zA-Z0-9_.-]{1,253}$"));
  return pattern.full_match(host);
}

bool ipAddress(std::string_view text) {
  auto a = txt::parse_ip_address(text);
  return a && a->zone.empty();
}

Result<void> ValidateNode(const NodeOptions& node) {
  const Value* serverValue = node.find("server");
  std::string server = trimBrackets(serverValue && serverValue->is_string() ? serverValue->as_string() : "");
  if (!ipAddress(server)) {
    auto ascii = punycodeHost(server);
    if (!ascii || !hostName(*ascii)) return std::unexpected(failure(kHostInvalid));
  }
  const Value* port = node.find("port");
  if (!protocols().contains(typeText(node.find("type"))) || port == nullptr || PortNumber(*port) == 0) {
    return std::unexpected(failure(kProtocolInvalid));
  }
  if (const Value* plugin = node.find("plugin"); plugin != nullptr && !plugin->is_null()) {
    if (!plugin->is_string()) return std::unexpected(failure(kPluginUnsupported));
    const std::string& p = plugin->as_string();
    if (!p.empty() && p != "obfs" && p != "v2ray-plugin") return std::unexpected(failure(kPluginUnsupported));
  }
  for (const auto& member : node) {
    if (allowedKeys().contains(member.key) && simple(member.value)) continue;
    if (member.key == "ws-headers" && headers(member.value)) continue;
    const auto* inner = nestedKeys(member.key);
    if (inner != nullptr && member.value.is_object()) {
      for (const auto& option : member.value.as_object()) {
        bool ok = inner->contains(option.key) &&
                  (option.key == "headers" ? headers(option.value) : simple(option.value));
        if (!ok) return std::unexpected(failure(kTransportInvalid));
      }
      continue;
    }
    return std::unexpected(Error{"不支持节点选项 " + txt::go_quote(member.key)});
  }
  return {};
}

std::vector<leg> legs(const Route& route) {
  std::vector<leg> out;
  if (route.Mode == "自定义链路") {
    for (std::size_t i = 0; i < route.Chain.size(); ++i) {
      std::string key = i + 1 == route.Chain.size() ? "exit" : fmt::format("hop{}", i + 1);
      out.push_back(leg{std::move(key), fmt::format("第 {} 跳", i + 1), route.Chain[i]});
    }
    return out;
  }
  leg front{"front", "前置", route.Front};
  leg entry{"entry", "VPN", route.Entry};
  leg tunnel{"tunnel", "供应商隧道", route.Tunnel};
  leg exit{"exit", "静态出口", route.Exit};
  if (route.Mode == "前置+VPN") return {front, entry};
  if (route.Mode == "VPN直连") {
    out.push_back(entry);
  } else {
    out.push_back(front);
    out.push_back(entry);
  }
  if (!route.Tunnel.empty()) out.push_back(tunnel);
  out.push_back(exit);
  return out;
}

Result<Object> node(const NodeOptions& options, std::string_view name, std::string_view dialer,
                    std::string_view incomplete, bool validate) {
  Object proxy = options;
  const Value* port = options.find("port");
  if (port == nullptr || PortNumber(*port) == 0) return std::unexpected(failure(kPortInvalid));
  if (!coreconfig::truthy(options.find("server")) || !coreconfig::truthy(options.find("type"))) {
    return std::unexpected(failure(incomplete));
  }
  proxy.erase("_tarvel");
  proxy.erase("x-tarvel-resolvers");
  proxy.erase("dialer-proxy");
  if (!dialer.empty()) proxy.set("dialer-proxy", std::string(dialer));
  proxy.set("name", std::string(name));
  if (validate) {
    if (auto checked = ValidateNode(proxy); !checked) return std::unexpected(checked.error());
  }
  if (const Value* resolvers = options.find("x-tarvel-resolvers"); resolvers != nullptr && !resolvers->is_null()) {
    proxy.set("x-tarvel-resolvers", *resolvers);
  }
  return proxy;
}

Result<std::vector<Object>> path(const Settings& settings, std::string_view routeName, std::string_view prefix,
                                 const std::vector<leg>& hops, bool validate) {
  std::vector<Object> proxies;
  std::set<std::string> used;
  std::string previous;
  for (const leg& hop : hops) {
    auto found = settings.Nodes.find(hop.node);
    if (found == settings.Nodes.end()) {
      return std::unexpected(Error{fmt::format("链路「{}」请选择{}节点。", routeName, hop.caption)});
    }
    if (!used.insert(hop.node).second) {
      return std::unexpected(Error{fmt::format("链路「{}」的代理链重复使用了同一个节点。", routeName)});
    }
    std::string name = fmt::format("{}-{}", prefix, hop.key);
    auto proxy = node(found->second, name, previous, fmt::format("链路「{}」有不完整的{}节点。", routeName, hop.caption),
                      validate);
    if (!proxy) return std::unexpected(proxy.error());
    proxies.push_back(std::move(*proxy));
    previous = std::move(name);
  }
  return proxies;
}

Result<Variable> variable(const Settings& settings, std::string_view routeName, std::string_view listener,
                          bool validate, const Route& route) {
  if (route.Mode != "自定义链路") {
    return std::unexpected(Error{fmt::format("链路「{}」只有自定义链路可以使用可变节点。", routeName)});
  }
  if (route.Combos.empty()) {
    return std::unexpected(Error{fmt::format("链路「{}」的可变节点分组里没有可用节点。", routeName)});
  }
  if (route.Combos.size() > kMaxCombinations) {
    return std::unexpected(Error{fmt::format("链路「{}」的可变节点组合超过 {} 种，请减少分组里的节点。", routeName,
                                             kMaxCombinations)});
  }
  Variable out;
  tarvel::json::Array members;
  for (std::size_t i = 0; i < route.Combos.size(); ++i) {
    const auto& combo = route.Combos[i];
    if (combo.size() != route.Chain.size()) {
      return std::unexpected(Error{fmt::format("链路「{}」的可变节点组合无效，请重新保存链路。", routeName)});
    }
    Route custom;
    custom.Mode = "自定义链路";
    custom.Chain = combo;
    auto proxies = path(settings, routeName, fmt::format("{}-c{}", listener, i + 1), legs(custom), validate);
    if (!proxies) return std::unexpected(proxies.error());
    if (!proxies->empty()) members.push_back(*proxies->back().find("name"));
    for (Object& p : *proxies) out.proxies.push_back(std::move(p));
  }
  out.pick.push_back("name", fmt::format("{}-pick", listener));
  out.pick.push_back("type", "select");
  out.pick.push_back("proxies", std::move(members));
  return out;
}

std::string expected(const Settings& settings, const Route& route) {
  std::string exit = route.Exit;
  if (route.Mode == "自定义链路" && !route.Chain.empty()) exit = route.Chain.back();
  for (const auto& combo : route.Combos) {
    if (combo.empty() || combo.back() != exit) return "";
  }
  if (!route.Expected.empty()) return route.Expected;
  auto found = settings.Nodes.find(exit);
  if (found == settings.Nodes.end()) return "";
  const Value* bookkeeping = found->second.find("_tarvel");
  const Value* ip = bookkeeping ? bookkeeping->get("expected") : nullptr;
  return ip && ip->is_string() ? ip->as_string() : "";
}

}  // namespace coreconfig
