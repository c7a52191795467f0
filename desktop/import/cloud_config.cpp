#include "desktop/import/cloud_config.h"

#include "common/crypto/digest.h"
#include "common/json/py_text.h"
#include "common/yaml/writer.h"

namespace tarvel::imports {

using settings::AppError;

namespace {

json::Value member_or_null(const json::Value& object, std::string_view key) {
  const json::Value* value = object.get(key);
  return value == nullptr ? json::Value() : *value;
}

}  // namespace

std::expected<std::string, AppError> build_cloud_node_config(const json::Value& nodes, const json::Value& device,
                                                            const CoreConfigRequest& request) {
  const json::Value* node_name = device.get("node");
  if (node_name == nullptr) return std::unexpected(settings::missing_key_error("node"));
  const json::Value* node = node_name->is_string() ? nodes.get(node_name->as_string()) : nullptr;
  if (node == nullptr || !node->truthy()) return std::unexpected(AppError::refused("共用节点已被移除，请重新选择。"));
  if (json::truthy(node->get("dialer-proxy"))) {
    return std::unexpected(AppError::refused("该节点依赖其他代理，请选择一个可独立连接的节点。"));
  }

  json::Object proxy;
  if (const json::Object* members = node->if_object()) {
    for (const json::Member& member : *members) {
      if (member.key != "_tarvel") proxy.push_back(member.key, member.value);
    }
  }
  proxy.set("name", "shared-node");

  json::Object config{{"mixed-port", member_or_null(device, "proxy_port")},
                      {"bind-address", "127.0.0.1"},
                      {"allow-lan", false},
                      {"mode", "rule"},
                      {"log-level", "warning"},
                      {"ipv6", false}};

  if (const json::Value* resolvers = proxy.find("x-tarvel-resolvers")) {
    json::Object dns_settings{{"server", member_or_null(*node, "server")}, {"x-tarvel-resolvers", *resolvers}};
    proxy.erase("x-tarvel-resolvers");
    auto reply = request("node_dns", json::Value(std::move(dns_settings)), json::Object{});
    if (!reply) return std::unexpected(reply.error());
    const json::Value* block = reply->get("config");
    if (block == nullptr) return std::unexpected(AppError::internal("节点 DNS 配置响应无效"));
    if (const json::Value* enable = block->get("enable"); enable != nullptr && *enable == json::Value(true)) {
      config.push_back("dns", *block);
    }
  }

  config.push_back("proxies", json::Array{json::Value(std::move(proxy))});
  config.push_back("rules", json::Array{json::Value("MATCH,shared-node")});
  return yaml::yaml_dump(json::Value(std::move(config)));
}

std::expected<std::string, AppError> cloud_device_fingerprint(const json::Value& nodes, const json::Value& device,
                                                             const CoreConfigRequest& request) {
  json::Array address{member_or_null(device, "host"), member_or_null(device, "user"), member_or_null(device, "port")};
  json::PyJsonOptions python_defaults;
  python_defaults.ensure_ascii = true;
  std::string text = json::py_json_dumps(json::Value(std::move(address)), python_defaults);
  auto config = build_cloud_node_config(nodes, device, request);
  if (!config) return std::unexpected(config.error());
  text += *config;
  auto digest = crypto::sha256(text);
  return crypto::hex_lower(digest);
}

}  // namespace tarvel::imports
