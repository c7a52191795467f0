#include "coreconfig/nodes.h"

#include <gtest/gtest.h>

namespace coreconfig {
namespace {

NodeOptions options(std::string_view json) {
  auto v = parseJSON(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? untyped(*v).as_object() : NodeOptions{};
}

constexpr std::string_view kHost = "无效的节点主机";
constexpr std::string_view kProtocol = "节点协议或端口无效";
constexpr std::string_view kPlugin = "不支持的节点插件";
constexpr std::string_view kTransport = "节点传输选项无效";

TEST(ValidateNode, HostProtocolPluginAndOptionTables) {
  struct Case {
    std::string_view extra;  // members added to a valid node; later ones replace earlier ones
    std::string_view error;  // empty: valid
  } cases[] = {
      {"", ""},
      {R"("server": "[2001:db8::1]")", ""},
      {R"("server": "203.0.113.5")", ""},
      {R"("server": "例子.com")", ""},
      {R"("server": "Bücher.example")", ""},
      {R"("server": "xn--fsqu00a.com")", ""},
      {R"("server": "under_score.example")", ""},
      {R"("server": "")", kHost},
      {R"("server": "a b.com")", kHost},
      {R"("server": "fe80::1%eth0")", kHost},
      {R"("server": "xn---abc.com")", kHost},
      {R"("server": "xn--a!b.com")", kHost},
      {R"("server": 443)", kHost},
      {R"("server": "", "type": "nope")", kHost},  // the host is checked first
      {R"("type": "wireguard")", kProtocol},
      {R"("type": null)", kProtocol},
      {R"("type": ["ss"])", kProtocol},
      {R"("port": 0)", kProtocol},
      {R"("port": "abc")", kProtocol},
      {R"("port": " 443 ")", ""},
      {R"("type": "hysteria2", "port": 8443.0)", ""},
      {R"("plugin": "kcptun")", kPlugin},
      {R"("plugin": 5)", kPlugin},
      // A null plugin passes the plugin check, but null is no simple option value.
      {R"("plugin": null)", "不支持节点选项 \"plugin\""},
      {R"("plugin": "")", ""},
      {R"("plugin": "v2ray-plugin", "plugin-opts": {"mode": "websocket", "headers": {"Host": "a"}})", ""},
      {R"("udp": null)", "不支持节点选项 \"udp\""},
      {R"("alpn": ["h2", "http/1.1"])", ""},
      {R"("alpn": [])", ""},
      {R"("alpn": ["h2", 1])", "不支持节点选项 \"alpn\""},
      {R"("alterId": 0)", ""},
      {R"("alterid": 0)", "不支持节点选项 \"alterid\""},
      {R"("foo\n\"x\u00a0": 1)", "不支持节点选项 \"foo\\n\\\"x\\u00a0\""},
      {R"("ws-opts": {"path": "/", "headers": {"Host": "a", "X": ["b"]}, "max-early-data": 2048})", ""},
      {R"("ws-opts": {"headers": "Host"})", kTransport},
      {R"("ws-opts": {"bogus": 1})", kTransport},
      {R"("ws-opts": {"path": null})", kTransport},
      {R"("ws-opts": "x")", "不支持节点选项 \"ws-opts\""},
      {R"("ws-headers": {"Host": "a"})", ""},
      {R"("ws-headers": {"Host": null})", "不支持节点选项 \"ws-headers\""},
      {R"("reality-opts": {"public-key": "k", "short-id": "1"}, "smux": {"enabled": true, "padding": false})", ""},
      {R"("grpc-opts": {"grpc-service-name": "g", "mode": "gun"})", kTransport},
  };
  for (const Case& c : cases) {
    std::string json = R"({"name": "tarvel-1-exit", "type": "ss", "server": "node.example", "port": 443,
                          "cipher": "aes-128-gcm", "password": "p")";
    if (!c.extra.empty()) json += ", " + std::string(c.extra);
    json += "}";
    auto checked = ValidateNode(options(json));
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.extra << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.extra;
      EXPECT_EQ(checked.error().message, c.error) << c.extra;
    }
  }
}

// Every node has a distinct server, so the node behind each proxy can be told apart.
Settings settingsWithNodes() {
  auto s = DecodeSettings(std::string_view(R"({"nodes": {
      "A": {"type": "ss", "server": "a.example", "port": 443, "_tarvel": {"expected": "203.0.113.1"},
            "x-tarvel-resolvers": ["https://dns.example/dns-query"], "dialer-proxy": "old"},
      "B": {"type": "ss", "server": "b.example", "port": 443},
      "C": {"type": "ss", "server": "c.example", "port": 443, "_tarvel": {"expected": "203.0.113.3"}},
      "D": {"type": "ss", "server": "d.example", "port": 443},
      "E": {"type": "ss", "server": "e.example", "port": 443},
      "Odd": {"type": "ss", "server": "o.example", "port": 443, "x-unknown": {"k": 1}},
      "NoServer": {"type": "ss", "server": "", "port": 443},
      "NoType": {"server": "n.example", "port": 443},
      "NoPort": {"type": "ss", "server": "n.example"},
      "TextPort": {"type": "ss", "server": "t.example", "port": " 443 "}}})"));
  EXPECT_TRUE(s.has_value());
  return *s;
}

struct Hop {
  std::string name, dialer, server;
};

std::vector<Hop> hops(const std::vector<Object>& proxies) {
  std::vector<Hop> out;
  for (const Object& p : proxies) {
    const Value* dialer = p.find("dialer-proxy");
    out.push_back(Hop{p.find("name")->as_string(), dialer ? dialer->as_string() : "", p.find("server")->as_string()});
  }
  return out;
}

bool operator==(const Hop& a, const Hop& b) { return a.name == b.name && a.dialer == b.dialer && a.server == b.server; }

std::ostream& operator<<(std::ostream& os, const Hop& h) { return os << h.name << "<" << h.dialer << ">" << h.server; }

TEST(Expansion, ProxyNamesAndDialerLinksForEveryMode) {
  Settings s = settingsWithNodes();
  struct Case {
    Route route;
    std::vector<Hop> want;
  } cases[] = {
      {{.Mode = "前置代理", .Entry = "B", .Front = "A", .Tunnel = "C", .Exit = "D"},
       {{"tarvel-1-front", "", "a.example"}, {"tarvel-1-entry", "tarvel-1-front", "b.example"},
        {"tarvel-1-tunnel", "tarvel-1-entry", "c.example"}, {"tarvel-1-exit", "tarvel-1-tunnel", "d.example"}}},
      {{.Mode = "前置代理", .Entry = "B", .Front = "A", .Exit = "D"},
       {{"tarvel-1-front", "", "a.example"}, {"tarvel-1-entry", "tarvel-1-front", "b.example"},
        {"tarvel-1-exit", "tarvel-1-entry", "d.example"}}},
      {{.Mode = "VPN直连", .Entry = "B", .Front = "A", .Exit = "D"},
       {{"tarvel-1-entry", "", "b.example"}, {"tarvel-1-exit", "tarvel-1-entry", "d.example"}}},
      {{.Mode = "VPN直连", .Entry = "B", .Tunnel = "C", .Exit = "D"},
       {{"tarvel-1-entry", "", "b.example"}, {"tarvel-1-tunnel", "tarvel-1-entry", "c.example"},
        {"tarvel-1-exit", "tarvel-1-tunnel", "d.example"}}},
      {{.Mode = "前置+VPN", .Entry = "B", .Front = "A", .Tunnel = "C", .Exit = "D"},
       {{"tarvel-1-front", "", "a.example"}, {"tarvel-1-entry", "tarvel-1-front", "b.example"}}},
      {{.Mode = "自定义链路", .Chain = {"C", "B", "A"}},
       {{"tarvel-1-hop1", "", "c.example"}, {"tarvel-1-hop2", "tarvel-1-hop1", "b.example"},
        {"tarvel-1-exit", "tarvel-1-hop2", "a.example"}}},
      {{.Mode = "自定义链路", .Chain = {"E"}}, {{"tarvel-1-exit", "", "e.example"}}},
      {{.Mode = "其他", .Entry = "B", .Front = "A", .Exit = "D"},
       {{"tarvel-1-front", "", "a.example"}, {"tarvel-1-entry", "tarvel-1-front", "b.example"},
        {"tarvel-1-exit", "tarvel-1-entry", "d.example"}}},
  };
  for (const Case& c : cases) {
    auto proxies = path(s, "r", "tarvel-1", legs(c.route), false);
    ASSERT_TRUE(proxies.has_value()) << c.route.Mode << ": " << proxies.error().message;
    EXPECT_EQ(hops(*proxies), c.want) << c.route.Mode;
  }
  auto captions = legs(Route{.Mode = "自定义链路", .Chain = {"A", "B"}});
  EXPECT_EQ(captions[0].caption, "第 1 跳");
  EXPECT_EQ(captions[1].caption, "第 2 跳");
  EXPECT_EQ(captions[1].key, "exit");
}

TEST(Expansion, PooledCombinationsAndTheirPickGroup) {
  Settings s = settingsWithNodes();
  Route route{.Mode = "自定义链路", .Chain = {"A", "B", "C"}, .Combos = {{"A", "B", "C"}, {"D", "A", "E"}}};
  auto v = variable(s, "池", "tarvel-3", false, route);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(hops(v->proxies), (std::vector<Hop>{{"tarvel-3-c1-hop1", "", "a.example"},
                                                {"tarvel-3-c1-hop2", "tarvel-3-c1-hop1", "b.example"},
                                                {"tarvel-3-c1-exit", "tarvel-3-c1-hop2", "c.example"},
                                                {"tarvel-3-c2-hop1", "", "d.example"},
                                                {"tarvel-3-c2-hop2", "tarvel-3-c2-hop1", "a.example"},
                                                {"tarvel-3-c2-exit", "tarvel-3-c2-hop2", "e.example"}}));
  EXPECT_EQ(Value(v->pick), Value(tarvel::json::Object{
                                {"name", "tarvel-3-pick"},
                                {"type", "select"},
                                {"proxies", tarvel::json::Array{"tarvel-3-c1-exit", "tarvel-3-c2-exit"}}}));

  std::vector<std::vector<std::string>> many(24, {"A", "B"});
  Route limit{.Mode = "自定义链路", .Chain = {"A", "B"}, .Combos = many};
  auto at24 = variable(s, "池", "tarvel-1", false, limit);
  ASSERT_TRUE(at24.has_value());
  EXPECT_EQ(at24->proxies.size(), 48u);
  limit.Combos.push_back({"A", "B"});
  EXPECT_EQ(variable(s, "池", "tarvel-1", false, limit).error().message,
            "链路「池」的可变节点组合超过 24 种，请减少分组里的节点。");
}

TEST(Expansion, Refusals) {
  Settings s = settingsWithNodes();
  struct Case {
    Route route;
    bool pooled;
    std::string_view error;
  } cases[] = {
      {{.Mode = "前置代理", .Entry = "B", .Exit = "D"}, false, "链路「r」请选择前置节点。"},
      {{.Mode = "VPN直连", .Entry = "B", .Exit = "missing"}, false, "链路「r」请选择静态出口节点。"},
      {{.Mode = "VPN直连", .Entry = "B", .Tunnel = "none", .Exit = "D"}, false, "链路「r」请选择供应商隧道节点。"},
      {{.Mode = "自定义链路", .Chain = {"A", "B", "A"}}, false, "链路「r」的代理链重复使用了同一个节点。"},
      {{.Mode = "自定义链路", .Chain = {"A", "x"}}, false, "链路「r」请选择第 2 跳节点。"},
      {{.Mode = "VPN直连", .Entry = "NoServer", .Exit = "D"}, false, "链路「r」有不完整的VPN节点。"},
      {{.Mode = "VPN直连", .Entry = "B", .Exit = "NoType"}, false, "链路「r」有不完整的静态出口节点。"},
      {{.Mode = "VPN直连", .Entry = "NoPort", .Exit = "D"}, false, "端口必须是 1 到 65535 之间的整数。"},
      {{.Mode = "VPN直连", .Chain = {"A"}, .Combos = {{"A"}}}, true, "链路「r」只有自定义链路可以使用可变节点。"},
      {{.Mode = "自定义链路", .Chain = {"A"}}, true, "链路「r」的可变节点分组里没有可用节点。"},
      {{.Mode = "自定义链路", .Chain = {"A", "B"}, .Combos = {{"A", "B"}, {"A"}}}, true,
       "链路「r」的可变节点组合无效，请重新保存链路。"},
      {{.Mode = "自定义链路", .Chain = {"A", "B"}, .Combos = {{"A", "A"}}}, true, "链路「r」的代理链重复使用了同一个节点。"},
  };
  for (const Case& c : cases) {
    std::string error = c.pooled ? variable(s, "r", "tarvel-1", false, c.route).error().message
                                 : path(s, "r", "tarvel-1", legs(c.route), false).error().message;
    EXPECT_EQ(error, c.error) << c.route.Mode;
  }
  // The validation flag hands the proxy to ValidateNode.
  Route odd{.Mode = "自定义链路", .Chain = {"Odd"}};
  EXPECT_TRUE(path(s, "r", "tarvel-1", legs(odd), false).has_value());
  EXPECT_EQ(path(s, "r", "tarvel-1", legs(odd), true).error().message, "不支持节点选项 \"x-unknown\"");
}

TEST(Node, CopiesOptionsAndRewritesBookkeeping) {
  Settings s = settingsWithNodes();
  const NodeOptions& a = s.Nodes.at("A");
  auto proxy = node(a, "tarvel-1-exit", "tarvel-1-entry", "incomplete", true);
  ASSERT_TRUE(proxy.has_value()) << proxy.error().message;
  EXPECT_EQ(proxy->find("_tarvel"), nullptr);
  EXPECT_EQ(proxy->find("dialer-proxy")->as_string(), "tarvel-1-entry");
  EXPECT_EQ(proxy->find("name")->as_string(), "tarvel-1-exit");
  EXPECT_EQ(*proxy->find("x-tarvel-resolvers"), *a.find("x-tarvel-resolvers"));
  EXPECT_EQ(*proxy->find("port"), Value(443.0));
  // The node in the settings keeps its own members.
  EXPECT_EQ(a.find("dialer-proxy")->as_string(), "old");
  EXPECT_EQ(a.find("name"), nullptr);

  auto first = node(a, "tarvel-1-front", "", "incomplete", false);
  EXPECT_EQ(first->find("dialer-proxy"), nullptr);
  EXPECT_TRUE(node(s.Nodes.at("TextPort"), "p", "", "incomplete", true).has_value());
  EXPECT_EQ(node(s.Nodes.at("NoServer"), "p", "", "incomplete", false).error().message, "incomplete");
}

TEST(Expected, ExitIpFromTheRouteOrItsExitNode) {
  Settings s = settingsWithNodes();
  struct Case {
    Route route;
    std::string_view want;
  } cases[] = {
      {{.Mode = "VPN直连", .Entry = "B", .Exit = "A"}, "203.0.113.1"},
      {{.Mode = "VPN直连", .Entry = "B", .Exit = "A", .Expected = "198.51.100.9"}, "198.51.100.9"},
      {{.Mode = "VPN直连", .Entry = "A", .Exit = "B"}, ""},
      {{.Mode = "自定义链路", .Exit = "B", .Chain = {"B", "C"}}, "203.0.113.3"},
      {{.Mode = "自定义链路", .Exit = "A", .Chain = {}}, "203.0.113.1"},
      {{.Mode = "自定义链路", .Chain = {"B", "C"}, .Combos = {{"B", "C"}, {"D", "C"}}}, "203.0.113.3"},
      {{.Mode = "自定义链路", .Chain = {"B", "C"}, .Combos = {{"B", "C"}, {"C", "D"}}}, ""},
      {{.Mode = "自定义链路", .Expected = "198.51.100.9", .Chain = {"C"}, .Combos = {{}}}, ""},
      {{.Mode = "VPN直连", .Exit = "missing"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(expected(s, c.route), c.want) << c.route.Exit << c.route.Chain.size();
  auto odd = DecodeSettings(std::string_view(R"({"nodes": {"X": {"_tarvel": {"expected": 5}}}})"));
  EXPECT_EQ(expected(*odd, Route{.Exit = "X"}), "");
}

}  // namespace
}  // namespace coreconfig
