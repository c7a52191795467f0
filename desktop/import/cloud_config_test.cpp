#include "desktop/import/cloud_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/yaml/reader.h"
#include "tests/helpers/child_process.h"

namespace tarvel::imports {
namespace {

using settings::AppError;
using settings::ErrorCode;

json::Value parse(std::string_view text) {
  auto value = json::parse_json_text(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// Answers "node_dns" with a scripted reply and keeps what it was asked.
struct FakeProbe {
  std::expected<json::Value, AppError> reply = json::Value(json::Object{});
  std::vector<std::string> asked;

  CoreConfigRequest request() {
    return [this](std::string_view op, const json::Value& settings, const json::Object& extras) {
      asked.push_back(std::string(op) + " " + json::compact_json(settings, {}) + " " +
                      json::compact_json(json::Value(extras), {}));
      return reply;
    };
  }
};

const json::Value kDevice = parse(R"({"host":"10.0.0.5","user":"root","port":22,"proxy_port":7901,"node":"n1"})");

TEST(CloudNodeConfig, CopiesTheNodeAsTheOnlyProxy) {
  json::Value nodes = parse(R"({"n1":{"type":"ss","server":"1.2.3.4","_tarvel":{"x":1},"password":"p",)"
                            R"("name":"n1","dialer-proxy":"","opts":{"_tarvel":2}},)"
                            R"("bare":{"type":"ss"}})");
  FakeProbe probe;
  auto text = build_cloud_node_config(nodes, kDevice, probe.request());
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_TRUE(probe.asked.empty());
  auto loaded = yaml::yaml_load(*text);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(json::compact_json(*loaded, {}),
            R"({"mixed-port":7901,"bind-address":"127.0.0.1","allow-lan":false,"mode":"rule","log-level":"warning",)"
            R"("ipv6":false,"proxies":[{"type":"ss","server":"1.2.3.4","password":"p","name":"shared-node",)"
            R"("dialer-proxy":"","opts":{"_tarvel":2}}],"rules":["MATCH,shared-node"]})");

  json::Value bare_device = kDevice;
  bare_device.as_object().set("node", "bare");
  bare_device.as_object().erase("proxy_port");
  auto bare = build_cloud_node_config(nodes, bare_device, probe.request());
  ASSERT_TRUE(bare.has_value());
  auto bare_loaded = yaml::yaml_load(*bare);
  ASSERT_TRUE(bare_loaded.has_value());
  EXPECT_TRUE(bare_loaded->get("mixed-port")->is_null());
  EXPECT_EQ(json::compact_json(*bare_loaded->get("proxies"), {}), R"([{"type":"ss","name":"shared-node"}])");
}

TEST(CloudNodeConfig, RefusesDevicesAndNodesItCannotServe) {
  struct Case {
    std::string_view nodes, device;
    ErrorCode code;
    std::string_view message;  // "" when it builds
  } cases[] = {
      {R"({"n1":{"server":"a","dialer-proxy":"other"}})", R"({"node":"n1"})", ErrorCode::action_refused,
       "该节点依赖其他代理，请选择一个可独立连接的节点。"},
      {R"({"n1":{}})", R"({"node":"n1"})", ErrorCode::action_refused, "共用节点已被移除，请重新选择。"},
      {R"({"n1":{"a":1}})", R"({"node":"n2"})", ErrorCode::action_refused, "共用节点已被移除，请重新选择。"},
      {R"({"1":{"a":1}})", R"({"node":1})", ErrorCode::action_refused, "共用节点已被移除，请重新选择。"},
      {"null", R"({"node":"n1"})", ErrorCode::action_refused, "共用节点已被移除，请重新选择。"},
      {R"({"n1":{"a":1}})", R"({"host":"x"})", ErrorCode::internal_error, "KeyError: 'node'"},
      {R"({"n1":{"a":1}})", R"("n1")", ErrorCode::internal_error, "KeyError: 'node'"},
      {R"({"n1":{"dialer-proxy":0}})", R"({"node":"n1"})", ErrorCode::internal_error, ""},
  };
  FakeProbe probe;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nodes) + " " + std::string(c.device));
    auto text = build_cloud_node_config(parse(c.nodes), parse(c.device), probe.request());
    if (c.message.empty()) {
      EXPECT_TRUE(text.has_value());
      continue;
    }
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().code, c.code);
    EXPECT_EQ(text.error().message, c.message);
  }
}

TEST(CloudNodeConfig, AsksTheProbeForTheDnsBlockOfResolvers) {
  json::Value nodes = parse(R"({"n1":{"type":"ss","x-tarvel-resolvers":["1.1.1.1"],"server":"h.example"}})");
  struct Case {
    std::string_view reply;
    std::string_view dns;  // "" when the configuration has none
  } cases[] = {
      {R"({"config":{"enable":true,"nameserver":["1.1.1.1"]}})", R"({"enable":true,"nameserver":["1.1.1.1"]})"},
      {R"({"config":{"enable":false}})", ""},
      {R"({"config":{"enable":1}})", ""},
      {R"({"config":"x"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeProbe probe;
    probe.reply = parse(c.reply);
    auto text = build_cloud_node_config(nodes, kDevice, probe.request());
    ASSERT_TRUE(text.has_value()) << text.error().message;
    ASSERT_EQ(probe.asked.size(), 1u);
    EXPECT_EQ(probe.asked[0], R"(node_dns {"server":"h.example","x-tarvel-resolvers":["1.1.1.1"]} {})");
    auto loaded = yaml::yaml_load(*text);
    ASSERT_TRUE(loaded.has_value());
    const json::Value* dns = loaded->get("dns");
    EXPECT_EQ(dns == nullptr ? "" : json::compact_json(*dns, {}), c.dns);
    EXPECT_EQ(loaded->as_object()[6].key, c.dns.empty() ? "proxies" : "dns");
    EXPECT_EQ(json::compact_json(*loaded->get("proxies"), {}), R"([{"type":"ss","server":"h.example","name":"shared-node"}])");
  }

  FakeProbe silent;
  silent.reply = parse(R"({"other":1})");
  auto invalid = build_cloud_node_config(nodes, kDevice, silent.request());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), AppError::internal("节点 DNS 配置响应无效"));

  FakeProbe failing;
  failing.reply = std::unexpected(AppError{ErrorCode::timeout, "probe timed out"});
  auto failed = build_cloud_node_config(nodes, kDevice, failing.request());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (AppError{ErrorCode::timeout, "probe timed out"}));
}

TEST(CloudDeviceFingerprint, HashesTheAddressAndTheConfigurationAsPythonWould) {
  json::Value nodes = parse(R"({"n1":{"type":"ss","server":"1.2.3.4","_tarvel":{"a":1}},"n2":{"type":"ss"}})");
  json::Value device = parse(R"({"name":"box","host":"h.example","user":"rööt","port":22,"proxy_port":7901,)"
                             R"("key_file":"","node":"n1"})");
  FakeProbe probe;
  auto fingerprint = cloud_device_fingerprint(nodes, device, probe.request());
  ASSERT_TRUE(fingerprint.has_value());
  auto config = build_cloud_node_config(nodes, device, probe.request());
  ASSERT_TRUE(config.has_value());
  auto python = testing::run_command(
      {"/usr/bin/python3", "-c",
       "import hashlib, json, sys\n"
       "config = sys.stdin.read()\n"
       "print(hashlib.sha256((json.dumps(['h.example', 'r\\u00f6\\u00f6t', 22]) + config).encode()).hexdigest())"},
      *config);
  ASSERT_EQ(python.exit_code, 0) << python.output;
  EXPECT_EQ(*fingerprint + "\n", python.output);

  struct Change {
    std::string_view key;
    json::Value value;
    bool changes;
  } changes[] = {
      {"name", "other", false}, {"key_file", "/k", false}, {"host", "h2", true},    {"user", "root", true},
      {"port", 2222, true},     {"proxy_port", 7902, true}, {"node", "n2", true},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.key);
    json::Value changed = device;
    changed.as_object().set(std::string(c.key), c.value);
    auto other = cloud_device_fingerprint(nodes, changed, probe.request());
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other != *fingerprint, c.changes);
  }
  json::Value marked = nodes;
  marked.as_object().find("n1")->as_object().set("_tarvel", json::Object{{"b", 2}});
  EXPECT_EQ(cloud_device_fingerprint(marked, device, probe.request()), fingerprint);
  marked.as_object().find("n1")->as_object().set("password", "p");
  EXPECT_NE(cloud_device_fingerprint(marked, device, probe.request()), fingerprint);

  auto refused = cloud_device_fingerprint(json::Value(), device, probe.request());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "共用节点已被移除，请重新选择。");
}

}  // namespace
}  // namespace tarvel::imports
