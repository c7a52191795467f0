#include "desktop/import/clash_yaml.h"

#include <string>
#include <unordered_map>

#include "common/text/ip_address.h"
#include "common/text/unicode.h"
#include "desktop/import/py_text.h"

namespace tarvel::imports {

namespace {

constexpr std::size_t kMaxServerName = 253;
constexpr std::size_t kMaxResolvers = 16;
constexpr std::size_t kMaxResolverText = 2048;

// Trailing dots dropped and ASCII lower-cased, for policy keys and server names alike.
std::string normalized_domain(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text::ascii_lower(text);
}

DomainPolicyMap policy_map(const json::Value* dns, std::string_view member) {
  DomainPolicyMap map;
  const json::Value* policies = dns != nullptr ? dns->get(member) : nullptr;
  if (policies == nullptr || !policies->is_object()) return map;
  for (const auto& [key, value] : policies->as_object()) map.insert_or_assign(normalized_domain(key), value);
  return map;
}

bool is_ip_literal(std::string_view server) {
  auto address = text::parse_ip_address(server);
  return address && address->zone.empty();
}

json::Array resolver_texts(const json::Value& value) {
  json::Array out;
  auto take = [&](const json::Value& item) {
    const std::string* text = item.if_string();
    if (out.size() < kMaxResolvers && text != nullptr && !text->empty() && text->size() <= kMaxResolverText) {
      out.push_back(item);
    }
  };
  if (const json::Array* items = value.if_array()) {
    for (const auto& item : *items) take(item);
  } else {
    take(value);
  }
  return out;
}

}  // namespace

std::expected<ParsedNodes, settings::AppError> import_clash_yaml(const json::Value& root) {
  const json::Value* proxies = root.get("proxies");
  if (proxies == nullptr || !proxies->is_array()) {
    return std::unexpected(settings::AppError::refused(std::string(kNoProxiesList)));
  }
  const json::Value* dns = root.get("dns");
  if (dns != nullptr && !dns->is_object()) dns = nullptr;
  DomainPolicyMap server_policy = policy_map(dns, "proxy-server-nameserver-policy");
  DomainPolicyMap name_policy = policy_map(dns, "nameserver-policy");
  const json::Value* fallback = dns != nullptr ? dns->get("proxy-server-nameserver") : nullptr;

  ParsedNodes parsed;
  std::unordered_map<std::string, std::size_t> position;
  for (const json::Value& entry : proxies->as_array()) {
    const json::Object* fields = entry.if_object();
    const json::Value* name = fields != nullptr ? fields->find("name") : nullptr;
    bool usable = name != nullptr && name->is_string() && !py_strip(name->as_string()).empty() &&
                  json::truthy(fields->find("server")) && json::truthy(fields->find("port")) &&
                  json::truthy(fields->find("type"));
    if (!usable) {
      ++parsed.unsupported;
      continue;
    }
    json::Object node;
    node.reserve(fields->size() + 1);
    for (const auto& member : *fields) {
      if (member.key != "name" && member.key != "_tarvel" && member.key != "x-tarvel-resolvers") {
        node.push_back(member.key, member.value);
      }
    }
    const std::string* server = fields->find("server")->if_string();
    if (server != nullptr && server->size() <= kMaxServerName && !is_ip_literal(*server)) {
      std::string host = normalized_domain(*server);
      const json::Value* hint = lookup_domain_policy(host, server_policy);
      if (hint == nullptr) hint = lookup_domain_policy(host, name_policy);
      if (hint == nullptr) hint = fallback;
      if (hint != nullptr) {
        json::Array resolvers = resolver_texts(*hint);
        if (!resolvers.empty()) node.push_back("x-tarvel-resolvers", std::move(resolvers));
      }
    }
    const std::string& key = name->as_string();
    if (auto found = position.find(key); found != position.end()) {
      parsed.nodes[found->second].value = json::Value(std::move(node));
    } else {
      position.emplace(key, parsed.nodes.size());
      parsed.nodes.push_back(key, std::move(node));
    }
  }
  if (parsed.nodes.empty()) return std::unexpected(settings::AppError::refused(std::string(kNoImportableNodes)));
  return parsed;
}

}  // namespace tarvel::imports
