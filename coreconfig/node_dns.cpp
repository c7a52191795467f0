#include "coreconfig/node_dns.h"

#include "common/text/unicode.h"
#include "coreconfig/nodes.h"
#include "tarvel/build_values.h"

namespace coreconfig {

namespace json = tarvel::json;
namespace txt = tarvel::text;

namespace {

constexpr std::string_view kResolversKey = "x-tarvel-resolvers";
constexpr std::string_view kPolicyKey = "proxy-server-nameserver-policy";
constexpr std::string_view kDefaultKey = "default-nameserver";

bool schemeChar(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool textList(const json::Value& v) {
  if (!v.is_array()) return false;
  for (const json::Value& e : v.as_array()) {
    if (!e.is_string()) return false;
  }
  return true;
}

}  // namespace

std::string nodeHost(const NodeOptions& node) {
  const json::Value* server = node.find("server");
  std::string_view host = server && server->is_string() ? std::string_view(server->as_string()) : "";
  if (host.ends_with('.')) host.remove_suffix(1);
  return txt::to_lower(host);
}

bool HasNodeDNS(const json::Object& dns, const NodeOptions& node) {
  const json::Value* policy = dns.find(kPolicyKey);
  if (policy == nullptr || !policy->is_object()) return false;
  const json::Value* entry = policy->as_object().find(nodeHost(node));
  return entry != nullptr && !entry->is_null();
}

bool networkResolver(std::string_view text) {
  if (text.size() > 2048 || text.find_first_of("# \t\r\n") != std::string_view::npos) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  // scheme ":" "//" authority [path] ["?" query]
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!schemeChar(text[i], i == 0)) return false;
  }
  std::string scheme = txt::ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // opaque or without authority
  rest.remove_prefix(2);
  std::size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  std::string_view pathPart = tail.substr(0, tail.find('?'));
  bool hasQuery = tail.find('?') != std::string_view::npos;
  if (!validEscapes(pathPart)) return false;
  if (authority.find('@') != std::string_view::npos) return false;
  if (scheme != "tls" && scheme != "https" && scheme != "quic" && scheme != "tcp") return false;

  std::string_view host;
  std::string_view port;
  bool hasPort = false;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      hasPort = true;
      port = after.substr(1);
    }
  } else {
    std::size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) {
      hasPort = true;
      port = authority.substr(c + 1);
    }
  }
  if (host.find('%') != std::string_view::npos) return false;  // no escapes, no zones
  if (!hostName(host) && !ipAddress(host)) return false;
  if (host.empty()) return false;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
  }
  if (hasPort && !port.empty() && PortNumber(json::Value(std::string(port))) == 0) return false;
  if (scheme == "https") return true;
  return pathPart.empty() && !hasQuery && !authority.ends_with(':');
}

std::vector<std::string> BootstrapDoH() {
  std::vector<std::string> out;
  for (const char* url : tarvel::build_values::bootstrap_doh) out.emplace_back(url);
  return out;
}

Result<void> ApplyNodeDNS(json::Object& dns, const std::vector<NodeOptions*>& nodes) {
  for (NodeOptions* node : nodes) {
    json::Value resolvers;
    if (json::Value* v = node->find(kResolversKey)) {
      resolvers = std::move(*v);
      node->erase(kResolversKey);
    }
    std::string host = nodeHost(*node);
    if (!resolvers.is_array() || resolvers.as_array().empty() || !hostName(host) || ipAddress(host)) continue;
    json::Array main, tcp;
    auto holds = [](const json::Array& list, const std::string& url) {
      for (const json::Value& v : list) {
        if (v.as_string() == url) return true;
      }
      return false;
    };
    for (const json::Value& r : resolvers.as_array()) {
      if (!r.is_string() || !networkResolver(r.as_string())) continue;
      const std::string& url = r.as_string();
      if (txt::ascii_lower(std::string_view(url).substr(0, 3)) == "tcp") {
        if (!holds(tcp, url) && tcp.size() < kMaxNodeResolvers) tcp.push_back(url);
      } else {
        if (!holds(main, url)) main.push_back(url);
        if (main.size() == kMaxNodeResolvers) break;
      }
    }
    json::Array chosen = !main.empty() ? std::move(main) : std::move(tcp);
    if (chosen.empty()) continue;
    json::Value* policy = dns.find(kPolicyKey);
    if (policy == nullptr || !policy->is_object()) policy = &dns.set(std::string(kPolicyKey), json::Object{});
    json::Object& entries = policy->as_object();
    if (const json::Value* existing = entries.find(host); existing != nullptr && textList(*existing)) {
      if (!(*existing == json::Value(chosen))) return std::unexpected(Error{"所选节点的同一入口域名指定了不同的 DNS"});
    }
    entries.set(host, std::move(chosen));
    const json::Value* fallback = dns.find(kDefaultKey);
    if (fallback == nullptr || fallback->is_null()) {
      json::Array bootstrap;
      for (const std::string& url : BootstrapDoH()) bootstrap.push_back(url);
      dns.set(std::string(kDefaultKey), std::move(bootstrap));
    }
  }
  return {};
}

}  // namespace coreconfig
