/*
 * Builds layouts from short JSON bodies and checks their proxies, listeners, groups and rules
 * against expected lists. A body passes through decode, which wraps it in braces beside the shared
 * nodes, and then through build or built, which hand the settings to Build with one device name
 * and the shared catalog. Small readers turn the layout into string lists, which are compared with
 * literals or with lines made by the rule functions themselves. For comparisons of a whole layout,
 * its parts are joined into one JSON text with sorted keys. The tests share no changing state; the
 * catalog is loaded once, on first use.
 */
#include "coreconfig/build.h"

#include <algorithm>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "tarvel/build_values.h"

namespace coreconfig {
namespace {

namespace json = tarvel::json;
using Lines = std::vector<std::string>;

// Five complete nodes on distinct servers; a document's own "nodes" member replaces them.
constexpr std::string_view kNodes = R"("nodes": {
  "F": {"type": "ss", "server": "f.example", "port": 443, "cipher": "aes-128-gcm", "password": "p"},
  "E": {"type": "ss", "server": "e.example", "port": 443, "cipher": "aes-128-gcm", "password": "p"},
  "T": {"type": "ss", "server": "t.example", "port": 443, "cipher": "aes-128-gcm", "password": "p"},
  "X": {"type": "ss", "server": "x.example", "port": 443, "cipher": "aes-128-gcm", "password": "p"},
  "Y": {"type": "ss", "server": "y.example", "port": 8443, "cipher": "aes-128-gcm", "password": "p"}})";

// The function-local static loads the catalog on the first call and gives later callers the same
// object. Its initialisation is thread-safe, which matters when the concurrency test runs alone:
// the first call then comes from one of its threads.
const Catalog& catalog() {
  static const Catalog c = [] {
    auto loaded = LoadCatalog();
    EXPECT_TRUE(loaded.has_value());
    return *loaded;
  }();
  return c;
}

// The shared nodes are written first so that a "nodes" member in the body comes later and can
// replace them. The comma depends on the body because a trailing comma before the brace would not
// be JSON. A body that fails to decode records a failure and yields default settings, so the test
// carries on.
Settings decode(std::string_view body) {
  std::string text = "{" + std::string(kNodes) + (body.empty() ? "" : ",") + std::string(body) + "}";
  auto s = DecodeSettings(std::string_view(text));
  EXPECT_TRUE(s.has_value()) << text;
  return s ? *s : Settings{};
}

// Named fields let a test write {.diagnostic = true}, where two bare bool arguments could be
// swapped unnoticed.
struct Flags {
  bool validate = false;
  bool diagnostic = false;
};

// Passes the result on unjudged, for tests that expect an error. The body must still decode, since
// decode records its own failure, so an expected message has to come from Build and not from
// reading the settings.
Result<Layout> build(std::string_view body, Flags flags = {}) {
  return Build(decode(body), "TarvelTun", flags.validate, flags.diagnostic, catalog());
}

// For bodies that must build. A failure reports the message with the body and returns an empty
// layout, so the test is marked as failed but not stopped here.
Layout built(std::string_view body, Flags flags = {}) {
  auto layout = build(body, flags);
  EXPECT_TRUE(layout.has_value()) << (layout ? "" : layout.error().message) << "\n" << body;
  return layout ? std::move(*layout) : Layout{};
}

// Null or a value that is not an array gives an empty list, so the result of looking up a missing
// member can be passed straight in. The elements themselves are expected to be strings.
Lines texts(const json::Value* list) {
  Lines out;
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& v : list->as_array()) out.push_back(v.as_string());
  return out;
}

Lines rulesOf(const Layout& l) { return texts(l.Config.find("rules")); }

// Keeps the order of the objects, so comparing the result checks order as well as content. Every
// object must have a string "name", because the lookup is dereferenced without a test.
Lines names(const std::vector<json::Object>& objects) {
  Lines out;
  for (const json::Object& o : objects) out.push_back(o.find("name")->as_string());
  return out;
}

// Returns the first match, or null. A name that is not a string is passed over instead of being
// read as one. The pointer leads into the caller's vector and holds only while that vector lives
// unchanged.
const json::Object* named(const std::vector<json::Object>& objects, std::string_view name) {
  for (const json::Object& o : objects) {
    const std::string* n = o.find("name")->if_string();
    if (n != nullptr && *n == name) return &o;
  }
  return nullptr;
}

// A group that does not exist reads as an empty list, so comparing with Lines{} is how a test
// shows that a group was not made.
Lines members(const Layout& l, std::string_view group) {
  const json::Object* g = named(l.Groups, group);
  return g ? texts(g->find("proxies")) : Lines{};
}

// Gives the position of the first equal line, or lines.size() when there is none. A result below
// size() therefore proves presence and a result equal to it proves absence. An order check between
// two lines also fails when the left one is missing, because its index is then the largest
// possible.
std::size_t indexOf(const Lines& lines, std::string_view line) {
  return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// The size test must come first: std::equal reads as many elements from lines as head has, and
// would run past the end of a shorter list.
bool startsWith(const Lines& lines, const Lines& head) {
  return lines.size() >= head.size() && std::equal(head.begin(), head.end(), lines.begin());
}

// The size test also guards the subtraction, since lines.end() - tail.size() would point before
// the beginning when the tail is the longer list.
bool endsWith(const Lines& lines, const Lines& tail) {
  return lines.size() >= tail.size() && std::equal(tail.begin(), tail.end(), lines.end() - tail.size());
}

// Sorted keys give equal layouts equal text whatever order their members were set in, while arrays
// keep their order, so moved rules or group members still show. Fields outside the configuration,
// such as RouteTargets, are not part of the text.
std::string assembled(const Layout& l) {
  json::Object config = l.Config;
  auto list = [](const std::vector<json::Object>& objects) {
    json::Array out;
    for (const json::Object& o : objects) out.emplace_back(o);
    return json::Value(std::move(out));
  };
  config.set("proxies", list(l.Proxies));
  config.set("listeners", list(l.Listeners));
  if (!l.Groups.empty()) config.set("proxy-groups", list(l.Groups));
  return json::compact_json(json::Value(std::move(config)), {.sort_keys = true});
}

// Counts units, not bytes. 1025 copies of "链" are 1025 characters but 3075 bytes of UTF-8, so
// tests built on it can tell a limit in characters from one in bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Routes r1.. on ports 20001.., each entry E and exit X.
std::string manyRoutes(std::size_t n) {
  std::string out = R"("routes": [)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    // The index starts at 0 while names and ports start one higher: i = 0 gives r1 on 20001. Even
    // one route over the limit, i = 8192, gets port 28193, which is still valid, so the count is
    // the only thing wrong with that body.
    out += R"({"name": "r)" + std::to_string(i + 1) + R"(", "mode": "VPN直连", "entry": "E", "exit": "X", "port": )" +
           std::to_string(20001 + i) + "}";
  }
  return out + "]";
}

// Has neither an expected exit IP nor smart routing, so each test adds just what it needs after a
// comma. Port 7891 is the one the cases about upstream nodes on local ports collide with.
constexpr std::string_view kOneRoute = R"("routes": [{"name": "A", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 7891}])";

// Each body is built and its message compared in full, so a change of wording fails here too. An
// empty expected text marks a body that must build: the name ending in U+0085 is accepted, while
// the one holding a tab is refused. The cases with a single fault need everything else in the body
// to be valid, or another check could answer instead.
TEST(Build, EveryCheckGivesItsOwnTextInTheTableOrder) {
  // One character more than kMaxRouteName; the next test shows that exactly 1024 of the same
  // character are accepted.
  const std::string longName = repeat("链", 1025);
  struct Case {
    // An owned string, because many bodies are joined at run time and a view of such a temporary
    // would dangle.
    std::string body;
    std::string error;
    // Only the body with the unknown node option sets validate; the other cases run with both
    // flags off.
    Flags flags{};
  } cases[] = {
      {R"("routes": [])", "请先添加至少一条链路。"},
      {manyRoutes(kMaxRoutes + 1), "链路数量过多。"},
      {R"("routes": [{"name": " A", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1},
                     {"name": "A ", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 2}])",
       "链路名称必须填写且不能重复。"},
      {R"("routes": [{"name": ")" + longName + R"(", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1}])",
       "链路名称必须填写且不能重复。"},
      {R"("routes": [{"name": "a\tb", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1}])",
       "链路名称必须填写且不能重复。"},
      {R"("routes": [{"name": "a\u0085", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1}])", ""},
      {R"("routes": [{"name": "DIRECT", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1}])",
       "链路名称必须填写且不能重复。"},
      {R"("routes": [{"name": "REJECT", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1}])",
       "链路名称必须填写且不能重复。"},
      {R"("routes": [{"name": "  ", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1}])",
       "链路名称必须填写且不能重复。"},
      {R"("routes": [{"name": "A", "mode": "VPN直连", "entry": "E", "exit": "X"}])", "端口必须是 1 到 65535 之间的整数。"},
      {R"("routes": [{"name": "A", "mode": "VPN直连", "entry": "E", "exit": "X", "port": "80a"}])",
       "端口必须是 1 到 65535 之间的整数。"},
      {R"("routes": [{"name": "A", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 7891},
                     {"name": "B", "mode": "坏", "entry": "E", "exit": "X", "port": "7891"}])",
       "本机端口 7891 重复。"},
      {R"("routes": [{"name": " 甲 ", "mode": "直连", "entry": "E", "exit": "X", "port": 1}])", "链路「甲」的模式无效。"},
      {R"("routes": [{"name": "A", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1, "exit_only": true}])",
       "链路「A」开启「全部走出口」需要固定出口和预期出口 IP。"},
      {R"("routes": [{"name": "A", "mode": "前置+VPN", "front": "F", "entry": "E", "port": 1, "exit_only": 1,
                      "expected": "203.0.113.1"}])",
       "链路「A」开启「全部走出口」需要固定出口和预期出口 IP。"},
      {R"("routes": [{"name": "A", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1, "expected": "fe80::1%eth0"}])",
       "链路「A」的预期出口 IP 无效：fe80::1%eth0"},
      {R"("routes": [{"name": "A", "mode": "自定义链路", "chain": [], "port": 1}])", "自定义链路需要 1 到 8 个节点。"},
      {R"("routes": [{"name": "A", "mode": "自定义链路", "chain": ["1","2","3","4","5","6","7","8","9"], "port": 1}])",
       "自定义链路需要 1 到 8 个节点。"},
      {R"("routes": [{"name": "A", "mode": "VPN直连", "entry": "E", "exit": "无", "port": 1}])",
       "链路「A」请选择静态出口节点。"},
      {R"("routes": [{"name": "A", "mode": "自定义链路", "chain": ["X"], "combos": [], "port": 1}])",
       "链路「A」的可变节点分组里没有可用节点。"},
      {std::string(kOneRoute) + R"(, "smart_routing": {"categories": {}})", "规则分类格式无效。"},
      {std::string(kOneRoute) + R"(, "smart_routing": {"rules": [{"kind": "DOMAIN", "value": "a.b", "target": "A",
                                                                     "category": "无此分类"}]})",
       "分流规则引用的分类不存在。"},
      {std::string(kOneRoute) + R"(, "smart_routing": {"enabled": true, "port": "x"})", "端口必须是 1 到 65535 之间的整数。"},
      {R"("routes": [{"name": "A", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 7900}],
          "smart_routing": {"enabled": true, "port": null})",
       "智能分流入口与固定链路端口冲突，请使用不同端口。"},
      {std::string(kOneRoute) + R"(, "smart_routing": {"enabled": true, "port": 0})", "端口必须是 1 到 65535 之间的整数。"},
      {std::string(kOneRoute) + R"(, "smart_routing": {"ordinary_node": "无"})", "普通代理节点不存在，请在分流规则中重新选择。"},
      {std::string(kOneRoute) + R"(, "smart_routing": {"ordinary_node": "O"},
          "nodes": {"E": {"type": "ss", "server": "e", "port": 1}, "X": {"type": "ss", "server": "x", "port": 2},
                    "O": {"type": "ss", "port": 3}})",
       "普通代理节点的配置不完整。"},
      {std::string(kOneRoute) + R"(, "smart_routing": {"ordinary_node": "O"},
          "nodes": {"E": {"type": "ss", "server": "e", "port": 1}, "X": {"type": "ss", "server": "x", "port": 2},
                    "O": {"type": "ss", "server": "o", "port": 0}})",
       "端口必须是 1 到 65535 之间的整数。"},
      {std::string(kOneRoute) + R"(, "smart_routing": {"ordinary_node": "O"},
          "nodes": {"E": {"type": "ss", "server": "e", "port": 1}, "X": {"type": "ss", "server": "x", "port": 2},
                    "O": {"type": "ss", "server": "o", "port": 3, "odd": 1}})",
       "不支持节点选项 \"odd\"", Flags{.validate = true}},
      {std::string(kOneRoute) + R"(, "smart_routing": {"enabled": true, "rules": [{"kind": "DOMAIN", "value": "a.b",
                                                                                     "target": "无"}]})",
       "分流规则引用的链路不存在：无"},
      {std::string(kOneRoute) + R"(, "smart_routing": {"enabled": true, "rules": [{"kind": "DOMAIN",
                                                                "value": "https://a.b/", "target": "A"}]})",
       "请填写域名，不要包含 https://、路径或通配符。"},
      {std::string(kOneRoute) + R"(, "nodes": {"E": {"type": "ss", "server": "[::1]", "port": "7891"},
                                                 "X": {"type": "ss", "server": "x", "port": 2}})",
       "上游节点使用了 Tarvel 的本机端口，请选择不同的端口。"},
      {std::string(kOneRoute) + R"(, "smart_routing": {"enabled": true},
          "nodes": {"E": {"type": "ss", "server": "LocalHost", "port": 7900},
                    "X": {"type": "ss", "server": "x", "port": 2}})",
       "上游节点使用了 Tarvel 的本机端口，请选择不同的端口。"},
      {std::string(kOneRoute) + R"(, "bindings": [{"kind": "name", "process": "a.exe", "route": "无"}])",
       "应用绑定必须关联一条静态 IP 链路。"},
      {std::string(kOneRoute) + R"(, "app_capture": true, "tun_scope": "apps")", "请先添加至少一个应用绑定。"},
      {std::string(kOneRoute) + R"(, "nodes": {
          "E": {"type": "ss", "server": "same.example", "port": 1, "x-tarvel-resolvers": ["https://1.1.1.1/dns-query"]},
          "X": {"type": "ss", "server": "Same.example.", "port": 2, "x-tarvel-resolvers": ["tls://9.9.9.9"]}})",
       "所选节点的同一入口域名指定了不同的 DNS"},
      {std::string(kOneRoute) + R"(, "smart_routing": {"rules": [{"kind": "DOMAIN", "value": "a/b", "target": "A",
                                                                     "category": "claude"}]})",
       "请填写域名，不要包含 https://、路径或通配符。"},
      // Two faults at once: the earlier check speaks.
      {R"("routes": [{"name": "A", "mode": "坏", "entry": "E", "exit": "X", "port": 1},
                     {"name": "A", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1}])",
       "链路「A」的模式无效。"},
      {R"("routes": [{"name": "A", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 7900}],
          "smart_routing": {"enabled": true, "categories": {}})",
       "规则分类格式无效。"},
      {std::string(kOneRoute) + R"(, "app_capture": true, "bindings": [{"kind": "name", "process": "a", "route": "A"}],
          "nodes": {"E": {"type": "ss", "server": "127.0.0.1", "port": 7891},
                    "X": {"type": "ss", "server": "x", "port": 2}})",
       "上游节点使用了 Tarvel 的本机端口，请选择不同的端口。"},
  };
  for (const Case& c : cases) {
    auto got = build(c.body, c.flags);
    if (c.error.empty()) {
      // The streamed part runs only when the expectation fails, so error() is read only when there
      // is no value. The body is cut to 300 bytes because the one with too many routes runs to
      // hundreds of kilobytes.
      EXPECT_TRUE(got.has_value()) << got.error().message << "\n" << c.body.substr(0, 300);
      continue;
    }
    // Has to be an ASSERT: the next line reads error(), which a successful result does not hold.
    ASSERT_FALSE(got.has_value()) << c.body.substr(0, 300);
    EXPECT_EQ(got.error().message, c.error) << c.body.substr(0, 300);
  }
}

// The upper limit is inclusive and counted in characters. The reserved names are compared with
// case: "direct" is an ordinary route name here, while "DIRECT" is refused in the table above.
TEST(Build, NameLimitsAndCaseOfTheFixedTargets) {
  const std::string name = repeat("链", kMaxRouteName);
  Layout l = built(R"("routes": [{"name": ")" + name + R"(", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1},
                                  {"name": "direct", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 2}])");
  // Targets are numbered by the route's place in the list, starting at 1, so even a name of 1024
  // characters never enters a proxy name.
  EXPECT_EQ(l.RouteTargets, (Targets{{name, "tarvel-1-exit"}, {"direct", "tarvel-2-exit"}}));
}

// Exactly kMaxRoutes routes must pass, where one more is refused. With an entry and an exit hop
// each, 8192 routes make 16384 proxies, so nodes shared by all routes still get a separate proxy
// per route.
TEST(Build, TheLargestRouteListIsAccepted) {
  Layout l = built(manyRoutes(kMaxRoutes));
  EXPECT_EQ(l.Listeners.size(), kMaxRoutes);
  EXPECT_EQ(l.Proxies.size(), 2 * kMaxRoutes);
  // The last route has port 20001 + 8191 = 28192, which equals 20000 + kMaxRoutes.
  EXPECT_EQ(l.Listeners.back().find("port")->as_u64(), 20000u + kMaxRoutes);
  // Every route must appear in the DNS group, with no cap on its length.
  EXPECT_EQ(members(l, "tarvel-dns").size(), kMaxRoutes);
}

// Builds one route in both forms. The full build steers traffic by rules on the listener's name;
// the diagnostic build ties the listener to its proxy and needs hardly any rules.
TEST(Build, DirectVpnRouteWithAndWithoutTheDiagnosticFlag) {
  Layout l = built(kOneRoute);
  ASSERT_EQ(l.Proxies.size(), 2u);
  EXPECT_EQ(names(l.Proxies), (Lines{"tarvel-1-entry", "tarvel-1-exit"}));
  // The entry is the first hop and dials out by itself; the exit is reached through it.
  EXPECT_EQ(l.Proxies[0].find("dialer-proxy"), nullptr);
  EXPECT_EQ(l.Proxies[1].find("dialer-proxy")->as_string(), "tarvel-1-entry");
  ASSERT_EQ(l.Listeners.size(), 1u);
  // The whole object is compared, so a "proxy" member on the normal listener would fail. It must
  // have none here, because its traffic is meant to go through the rules.
  EXPECT_EQ(json::Value(l.Listeners[0]),
            json::Value(json::Object{{"name", "tarvel-1"}, {"type", "mixed"}, {"listen", "127.0.0.1"},
                                     {"port", 7891}, {"udp", false}}));
  // With a single route there is nothing to choose between, so no DNS group is made and only the
  // fence group remains.
  EXPECT_EQ(names(l.Groups), (Lines{"tarvel-claude-domain-fence"}));
  EXPECT_EQ(members(l, "tarvel-claude-domain-fence"), (Lines{"REJECT", "PASS"}));
  Lines nameservers = texts(l.Config.find("dns")->get("nameserver"));
  ASSERT_EQ(nameservers.size(), 2u);
  // For the same reason the fragment after "#", which names the proxy a DNS query travels through,
  // is the exit proxy itself and not a group.
  for (const std::string& n : nameservers) EXPECT_TRUE(n.ends_with("/dns-query#tarvel-1-exit")) << n;
  EXPECT_EQ(l.SelectedTarget, "tarvel-1-exit");
  // This route states no expected exit IP. The Claude test below uses routes that do, and there
  // the selected route is named.
  EXPECT_EQ(l.ClaudeRoute, "");

  Lines rules = rulesOf(l);
  // There is no Claude route, so the fence lines are asked for without a route and without
  // listeners to limit them to.
  Lines fence = ClaudeDomainRules(catalog().ClaudeDomainMatch(), "", {});
  // "DIRECT" is the target for Chinese sites: a route in this mode has no front proxy to send them
  // to.
  Lines listener = RouteRules("tarvel-1", "tarvel-1-exit", "tarvel-1-exit", "DIRECT", catalog().ClaudeMatch(),
                              catalog().AccountMatch({}));
  // The expected list is put together in rule order: the fence, the listener's lines, the mail
  // verdicts and the final refusal. Rules are tried from the top and the first match decides, so
  // the full lists are compared and a line that is extra, missing or moved fails.
  Lines want = fence;
  want.insert(want.end(), listener.begin(), listener.end());
  for (auto& v : ProtectedMailRules("tarvel-1-exit", "")) want.push_back(v);
  want.push_back("MATCH,REJECT");
  EXPECT_EQ(rules, want);
  EXPECT_TRUE(l.Config.contains("rule-providers"));
  EXPECT_EQ(l.Config.find("find-process-mode")->as_string(), "strict");

  // The listener now names its proxy, so no rule has to steer it. Groups, rule providers and
  // process lookup all drop out, and the one rule left refuses whatever else arrives.
  Layout d = built(kOneRoute, {.diagnostic = true});
  EXPECT_EQ(d.Listeners[0].find("proxy")->as_string(), "tarvel-1-exit");
  EXPECT_TRUE(d.Groups.empty());
  EXPECT_EQ(rulesOf(d), (Lines{"MATCH,REJECT"}));
  EXPECT_FALSE(d.Config.contains("rule-providers"));
  EXPECT_FALSE(d.Config.contains("find-process-mode"));
}

// Covers the four modes side by side, so that the hop names, the route's target and the target for
// Chinese sites can be compared between them.
TEST(Build, HopsDialThroughTheOneBeforeAndTheChinaTargetFollowsTheMode) {
  Layout l = built(R"("routes": [
      {"name": "A", "mode": "前置代理", "front": "F", "entry": "E", "tunnel": "T", "exit": "X", "port": 1},
      {"name": "B", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 2},
      {"name": "C", "mode": "前置+VPN", "front": "F", "entry": "E", "exit": "X", "port": 3},
      {"name": "D", "mode": "自定义链路", "chain": ["F", "Y"], "combos": [["F", "Y"], ["E", "Y"]], "port": 4}])");
  // C is given an exit X, yet its mode ends at the entry, so no tarvel-3-exit appears. In a custom
  // chain the last node is named exit and the ones before it hop1 and so on, with one full set of
  // proxies per combination.
  EXPECT_EQ(names(l.Proxies),
            (Lines{"tarvel-1-front", "tarvel-1-entry", "tarvel-1-tunnel", "tarvel-1-exit", "tarvel-2-entry",
                   "tarvel-2-exit", "tarvel-3-front", "tarvel-3-entry", "tarvel-4-c1-hop1", "tarvel-4-c1-exit",
                   "tarvel-4-c2-hop1", "tarvel-4-c2-exit"}));
  // Starts at 1 because the front proxy at index 0 has no hop before it. The four proxies of route
  // A form the chain front, entry, tunnel, exit, each dialling through its neighbour on the left.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(l.Proxies[i].find("dialer-proxy")->as_string(), l.Proxies[i - 1].find("name")->as_string());
  }
  // A target is the last hop of the chain, which for C is the entry. D has two combinations, so
  // its target is the group that picks between their exits.
  EXPECT_EQ(l.RouteTargets, (Targets{{"A", "tarvel-1-exit"}, {"B", "tarvel-2-exit"}, {"C", "tarvel-3-entry"},
                                     {"D", "tarvel-4-pick"}}));
  EXPECT_EQ(l.BindTargets, (Targets{{"A", "tarvel-1-exit"}, {"B", "tarvel-2-exit"}, {"D", "tarvel-4-pick"}}));
  EXPECT_EQ(names(l.Groups), (Lines{"tarvel-4-pick", "tarvel-dns", "tarvel-claude-domain-fence"}));
  EXPECT_EQ(members(l, "tarvel-4-pick"), (Lines{"tarvel-4-c1-exit", "tarvel-4-c2-exit"}));
  // The DNS group lists route targets, so D joins once through its pick group and not once per
  // combination.
  EXPECT_EQ(members(l, "tarvel-dns"), (Lines{"tarvel-1-exit", "tarvel-2-exit", "tarvel-3-entry", "tarvel-4-pick"}));
  // Chinese sites go to the front proxy in the two modes that have one, and direct in the others.
  // D goes direct although its chain begins with the same node F: the mode decides, not the first
  // node.
  Lines rules = rulesOf(l);
  for (const char* line : {"AND,((IN-NAME,tarvel-1),(RULE-SET,geosite-cn)),tarvel-1-front",
                           "AND,((IN-NAME,tarvel-2),(RULE-SET,geosite-cn)),DIRECT",
                           "AND,((IN-NAME,tarvel-3),(RULE-SET,geosite-cn)),tarvel-3-front",
                           "AND,((IN-NAME,tarvel-4),(RULE-SET,geosite-cn)),DIRECT", "IN-NAME,tarvel-4,tarvel-4-pick"}) {
    EXPECT_LT(indexOf(rules, line), rules.size()) << line;
  }
  // Listener lines stand listener by listener.
  EXPECT_LT(indexOf(rules, "IN-NAME,tarvel-1,tarvel-1-exit"), indexOf(rules, "TARVEL-VERDICT,mail,tarvel-1-exit"));
  EXPECT_LT(indexOf(rules, "IN-NAME,tarvel-1,tarvel-1-exit"), indexOf(rules, "AND,((IN-NAME,tarvel-2),(TARVEL-VERDICT,claude)),tarvel-2-exit"));
}

// Two routes give the smart listener a real choice, so the group that holds the selected route
// appears beside the DNS group.
TEST(Build, SmartRoutingWithTwoRoutes) {
  const std::string routes = R"("routes": [{"name": "A", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1},
                                          {"name": "B", "mode": "VPN直连", "entry": "E", "exit": "Y", "port": 2}])";
  auto smart = [&](std::string_view s) { return routes + R"(, "smart_routing": )" + std::string(s); };
  Layout l = built(smart(R"({"enabled": true, "rules": [{"kind": "DOMAIN", "value": "a.example", "target": "B"}]})"));
  EXPECT_EQ(names(l.Listeners), (Lines{"tarvel-1", "tarvel-2", "tarvel-smart"}));
  // The settings name no port, so the listener takes kDefaultSmartPort.
  EXPECT_EQ(l.Listeners[2].find("port")->as_u64(), 7900u);
  EXPECT_EQ(names(l.Groups), (Lines{"tarvel-dns", "tarvel-selected-route", "tarvel-claude-domain-fence"}));
  EXPECT_EQ(members(l, "tarvel-dns"), (Lines{"tarvel-1-exit", "tarvel-2-exit"}));
  EXPECT_EQ(members(l, "tarvel-selected-route"), (Lines{"tarvel-1-exit", "tarvel-2-exit"}));
  Lines rules = rulesOf(l);
  EXPECT_EQ(rules.back(), "MATCH,REJECT");
  // The smart listener's catch-all has to be its last line, directly before the final refusal; any
  // higher and it would take traffic meant for the rules below it.
  EXPECT_EQ(rules[rules.size() - 2], "IN-NAME,tarvel-smart,tarvel-selected-route");
  // Without capture a user rule is limited to the smart listener. The loop below checks the other
  // side: the bare form must not appear, since it would also redirect traffic from the fixed
  // listeners.
  EXPECT_LT(indexOf(rules, "AND,((IN-NAME,tarvel-smart),(DOMAIN,a.example)),tarvel-2-exit"), rules.size());
  EXPECT_LT(indexOf(rules, "TARVEL-VERDICT,claude,tarvel-selected-route"), rules.size());
  EXPECT_TRUE(l.Config.contains("rule-providers"));
  for (const auto& line : rules) EXPECT_FALSE(line.starts_with("DOMAIN,a.example")) << line;

  // The port may be text with spaces around it: " 7999 " becomes the number 7999.
  Layout ported = built(smart(R"({"enabled": true, "port": " 7999 "})"));
  EXPECT_EQ(ported.Listeners[2].find("port")->as_u64(), 7999u);
  // A default route on the smart listener: the diagnostic build writes no providers then.
  Layout d = built(smart(R"({"enabled": true, "default": "B"})"), {.diagnostic = true});
  EXPECT_FALSE(d.Config.contains("rule-providers"));
  EXPECT_EQ(rulesOf(d).back(), "MATCH,REJECT");
  // A default route replaces the selection group in the catch-all, so the line leads straight to
  // B's exit.
  EXPECT_EQ(rulesOf(d)[rulesOf(d).size() - 2], "IN-NAME,tarvel-smart,tarvel-2-exit");
}

// Compares the two capture scopes, which differ in the rules at the end and in whether a sniffer
// is written.
TEST(Build, FullCaptureWritesTheTunAndSnifferBlocks) {
  Layout l = built(std::string(kOneRoute) + R"(, "app_capture": true, "tun_scope": "all",
      "bindings": [{"kind": "name", "process": "code.exe", "route": "A"}])");
  // TunConfig leaves "dns-mode" out, so the expected block has to add it before the comparison.
  json::Object tun = TunConfig("TarvelTun");
  tun.push_back("dns-mode", "hijack");
  EXPECT_EQ(*l.Config.find("tun"), json::Value(tun));
  EXPECT_EQ(*l.Config.find("sniffer"), json::Value(Sniffer(false)));
  EXPECT_EQ(*l.Config.find("ipv6"), json::Value(true));
  EXPECT_EQ(l.Config.find("find-process-mode")->as_string(), "strict");
  // The UDP line stands before the program's own line because the first match wins; in the other
  // order the program's UDP would leave by the route. What no binding claims then goes to the
  // selected route, which leaves nothing for the last line.
  EXPECT_TRUE(endsWith(rulesOf(l), {"AND,((PROCESS-NAME,code.exe),(NETWORK,UDP)),REJECT",
                                    "PROCESS-NAME,code.exe,tarvel-1-exit", "MATCH,tarvel-1-exit", "MATCH,REJECT"}));

  // Capture for single programs: the bindings, then everything else direct; no sniffer
  // without early rules.
  Layout apps = built(std::string(kOneRoute) + R"(, "app_capture": true, "tun_scope": "All",
      "bindings": [{"kind": "name", "process": "code.exe", "route": "A"}])");
  // The scope is compared with case: "All" is not "all", so this body builds the capture for
  // single programs.
  EXPECT_FALSE(apps.Config.contains("sniffer"));
  EXPECT_TRUE(endsWith(rulesOf(apps), {"PROCESS-NAME,code.exe,tarvel-1-exit", "MATCH,DIRECT"}));
  EXPECT_EQ(apps.Config.find("tun")->get("device")->as_string(), "TarvelTun");
}

// Build records the selection but lists group members in route order; moving the selected one to
// the front is a separate step, taken by PreferSelected.
TEST(Build, SelectionAndThePreferenceOfTheSelectedRoute) {
  const std::string routes = R"("routes": [{"name": "A", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1},
      {"name": "B", "mode": "VPN直连", "entry": "E", "exit": "Y", "port": 2},
      {"name": "C", "mode": "前置+VPN", "front": "F", "entry": "T", "port": 3}])";
  Layout l = built(routes + R"(, "system_proxy_route": "B")");
  EXPECT_EQ(l.SelectedTarget, "tarvel-2-exit");
  EXPECT_EQ(members(l, "tarvel-dns"), (Lines{"tarvel-1-exit", "tarvel-2-exit", "tarvel-3-entry"}));
  PreferSelected(l);
  EXPECT_EQ(members(l, "tarvel-dns"), (Lines{"tarvel-2-exit", "tarvel-1-exit", "tarvel-3-entry"}));
  // A second call must change nothing: the target is already first, and it must not be added twice
  // or shift the others.
  PreferSelected(l);
  EXPECT_EQ(members(l, "tarvel-dns"), (Lines{"tarvel-2-exit", "tarvel-1-exit", "tarvel-3-entry"}));

  // Here both groups that choose among routes exist, and both must be reordered. C is third in the
  // settings, and A and B keep their order behind it.
  Layout smart = built(routes + R"(, "system_proxy_route": "C", "smart_routing": {"enabled": true})");
  PreferSelected(smart);
  EXPECT_EQ(members(smart, "tarvel-selected-route"), (Lines{"tarvel-3-entry", "tarvel-1-exit", "tarvel-2-exit"}));
  EXPECT_EQ(members(smart, "tarvel-dns"), (Lines{"tarvel-3-entry", "tarvel-1-exit", "tarvel-2-exit"}));

  Layout one = built(kOneRoute);
  // Taken before the call. A single route has neither of the two groups, so the complete text must
  // stay the same.
  std::string before = assembled(one);
  PreferSelected(one);
  EXPECT_EQ(assembled(one), before);

  // A selected target that is no member is still put first; other groups stay as they are.
  Layout odd = built(routes);
  // Overwrites the built target with a name no group contains; the list must then grow from three
  // members to four instead of losing one.
  odd.SelectedTarget = "elsewhere";
  // A group whose name is a number must be passed over without being read as a string.
  odd.Groups.push_back(json::Object{{"name", 5}, {"proxies", json::Array{"x"}}});
  PreferSelected(odd);
  EXPECT_EQ(members(odd, "tarvel-dns"), (Lines{"elsewhere", "tarvel-1-exit", "tarvel-2-exit", "tarvel-3-entry"}));
  EXPECT_EQ(members(odd, "tarvel-claude-domain-fence"), (Lines{"REJECT", "PASS"}));
}

// Both routes state an expected exit IP, one in IPv4 and one in IPv6. The first body leaves the
// selection open, the second names a route that does not exist, and the two must treat Claude
// traffic differently.
TEST(Build, ClaudeRouteVerdictsAndAnUnknownSelection) {
  const std::string routes = R"("routes": [
      {"name": "A", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1, "expected": "203.0.113.1"},
      {"name": "B", "mode": "VPN直连", "entry": "E", "exit": "Y", "port": 2, "expected": "2001:db8::2"}])";
  Layout l = built(routes + R"(, "bindings": [{"kind": "name", "process": "a.exe", "route": "B"}])");
  // No route is selected in the settings, so the first one counts as selected and becomes the
  // Claude route.
  EXPECT_EQ(l.ClaudeRoute, "A");
  // B gets an exit guard although it is not marked exit-only. A has no guard group of its own.
  EXPECT_EQ(names(l.Groups),
            (Lines{"tarvel-dns", "tarvel-2-guard", "tarvel-claude-guard", "tarvel-claude-domain-fence"}));
  // A select group starts on its first member, so with "REJECT" in front the guard refuses traffic
  // until it is switched at run time. The order of members is therefore part of the behaviour.
  EXPECT_EQ(members(l, "tarvel-claude-guard"), (Lines{"REJECT", "PASS", "tarvel-1-exit", "tarvel-2-exit"}));
  EXPECT_EQ(members(l, "tarvel-2-guard"), (Lines{"REJECT", "tarvel-2-exit"}));
  Lines rules = rulesOf(l);
  Lines verdicts = ProtectedMailRules("tarvel-1-exit", "tarvel-claude-guard");
  // Searches for the verdict lines as one unbroken block, so another rule between them would fail.
  // A missing block gives rules.size(), which the assertion stops before it is used as an index.
  std::size_t at = static_cast<std::size_t>(std::search(rules.begin(), rules.end(), verdicts.begin(), verdicts.end()) -
                                            rules.begin());
  ASSERT_LT(at, rules.size());
  Lines guard = AccountRules(catalog().ClaudeMatch(), "tarvel-claude-guard");
  // The first guard line must follow the block directly.
  EXPECT_EQ(rules[at + verdicts.size()], guard[0]);
  // The Claude route's own listener sends Claude to the guard, the other route to its exit guard.
  EXPECT_LT(indexOf(rules, "AND,((IN-NAME,tarvel-1),(TARVEL-VERDICT,claude)),tarvel-claude-guard"), rules.size());
  EXPECT_LT(indexOf(rules, "AND,((IN-NAME,tarvel-2),(TARVEL-VERDICT,claude)),tarvel-2-guard"), rules.size());
  // The fence keeps Claude off the other route's listener.
  EXPECT_TRUE(rules[0].starts_with("AND,((IN-NAME,tarvel-2),(")) << rules[0];

  // The unknown name falls back to the first route for ordinary traffic only. Claude and mail get
  // no such fallback: their verdicts turn into refusals, and no line may point at the Claude
  // guard.
  Layout unknown = built(routes + R"(, "system_proxy_route": "无此链路")");
  EXPECT_EQ(unknown.SelectedTarget, "tarvel-1-exit");
  Lines r = rulesOf(unknown);
  std::size_t v = indexOf(r, "TARVEL-VERDICT,claude,REJECT");
  ASSERT_LT(v, r.size());
  EXPECT_EQ(r[v + 1], "TARVEL-VERDICT,mail,REJECT");
  EXPECT_EQ(indexOf(r, "TARVEL-VERDICT,claude,tarvel-claude-guard"), r.size());
  // Without a Claude route for the fence, its lines go unscoped to the fence group.
  EXPECT_TRUE(startsWith(r, ClaudeDomainRules(catalog().ClaudeDomainMatch(), "", {})));
}

// Follows one exit-only route through each place that can send traffic to it: a user rule, a
// program binding and its own listener. Its name is written with spaces as " B ", while rules,
// bindings and the resulting maps use "B".
TEST(Build, ExitOnlyRoutesAndTheExitGuardSwitch) {
  const std::string routes = R"("routes": [{"name": "A", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1},
      {"name": " B ", "mode": "VPN直连", "entry": "E", "exit": "Y", "port": 2, "exit_only": true,
       "expected": "198.51.100.7"}],
      "smart_routing": {"enabled": true, "categories": [{"id": "c", "name": "C", "enabled": true}],
                        "rules": [{"kind": "DOMAIN", "value": "b.example", "target": "B"}]},
      "bindings": [{"kind": "name", "process": "b.exe", "route": "B"}], "app_capture": true, "tun_scope": "apps")";
  struct Case {
    std::string guard;
    // The first case leaves the switch out and the third sets it to null; both must act like true.
    // Only an explicit false puts the exit first, so that the group starts open, with the refusal
    // still there as second member.
    Lines members;
  } cases[] = {{"", {"REJECT", "tarvel-2-exit"}},
               {R"(, "exit_guard_enabled": true)", {"REJECT", "tarvel-2-exit"}},
               {R"(, "exit_guard_enabled": null)", {"REJECT", "tarvel-2-exit"}},
               {R"(, "exit_guard_enabled": false)", {"tarvel-2-exit", "REJECT"}}};
  for (const Case& c : cases) {
    Layout l = built(routes + c.guard);
    EXPECT_EQ(l.GuardGroups, (Targets{{"B", "tarvel-2-guard"}}));
    EXPECT_EQ(members(l, "tarvel-2-guard"), c.members) << c.guard;
    // Only B is exchanged for its guard; A is not exit-only and keeps its target.
    EXPECT_EQ(l.Gated(l.RouteTargets), (Targets{{"A", "tarvel-1-exit"}, {"B", "tarvel-2-guard"}}));
    // Gated replaces the targets already in the map and adds none: B has a guard, yet it must not
    // turn up in a map that lacks it.
    EXPECT_EQ(l.Gated({{"A", "x"}}), (Targets{{"A", "x"}}));
    Lines rules = rulesOf(l);
    // Capture is on, so the user rule carries no listener condition. It must name the guard,
    // because a line to tarvel-2-exit would go around it.
    EXPECT_LT(indexOf(rules, "DOMAIN,b.example,tarvel-2-guard"), rules.size());
    EXPECT_LT(indexOf(rules, "PROCESS-NAME,b.exe,tarvel-2-guard"), rules.size());
    EXPECT_LT(indexOf(rules, "IN-NAME,tarvel-2,tarvel-2-guard"), rules.size());
    EXPECT_LT(indexOf(rules, "IN-NAME,tarvel-2,REJECT"), rules.size());
  }
  // The diagnostic build makes no guards, so the same user rule leads straight to the exit.
  Layout d = built(routes, {.diagnostic = true});
  EXPECT_TRUE(d.GuardGroups.empty());
  EXPECT_EQ(members(d, "tarvel-2-guard"), Lines{});
  EXPECT_LT(indexOf(rulesOf(d), "DOMAIN,b.example,tarvel-2-exit"), rulesOf(d).size());
}

// B is selected, so A must leave no listener, proxy or group behind.
TEST(Build, SingleRouteKeepsOnlyTheSelectedRoute) {
  const std::string routes = R"("routes": [
      {"name": "A", "mode": "前置代理", "front": "F", "entry": "E", "exit": "X", "port": 1},
      {"name": "B", "mode": "自定义链路", "chain": ["T", "Y"], "combos": [["T", "Y"], ["E", "Y"]], "port": 2}],
      "single_route": true, "system_proxy_route": "B")";
  Layout l = built(routes);
  // The remaining route keeps the number of its place in the settings, 2, so names do not change
  // when other routes are left out.
  EXPECT_EQ(names(l.Listeners), (Lines{"tarvel-2"}));
  EXPECT_EQ(names(l.Proxies), (Lines{"tarvel-2-c1-hop1", "tarvel-2-c1-exit", "tarvel-2-c2-hop1", "tarvel-2-c2-exit"}));
  // One route is left, so there is no DNS group, and the name servers use B's pick group directly.
  EXPECT_EQ(names(l.Groups), (Lines{"tarvel-2-pick", "tarvel-claude-domain-fence"}));
  EXPECT_TRUE(texts(l.Config.find("dns")->get("nameserver"))[0].ends_with("#tarvel-2-pick"));

  // Smart routing needs all routes, so it overrides the single-route setting. The seven proxies
  // are three for A, namely front, entry and exit, and two for each of B's two combinations.
  Layout smart = built(routes + R"(, "smart_routing": {"enabled": true})");
  EXPECT_EQ(names(smart.Listeners), (Lines{"tarvel-1", "tarvel-2", "tarvel-smart"}));
  EXPECT_EQ(smart.Proxies.size(), 7u);
}

// Switches on the features that add groups and rules together, since their relative order shows
// only when all are present.
TEST(Build, OrdinaryNodeWithFullCaptureNamesEveryGroupInOrder) {
  Layout l = built(R"("routes": [
      {"name": "A", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1, "expected": "203.0.113.1"},
      {"name": "B", "mode": "自定义链路", "chain": ["F", "Y"], "combos": [["F", "Y"]], "port": 2, "exit_only": true,
       "expected": "203.0.113.2"}],
      "smart_routing": {"enabled": true, "ordinary_node": "T", "port": 7000,
                        "rules": [{"kind": "DOMAIN", "value": "a.example", "target": "A"},
                                  {"kind": "DOMAIN-SUFFIX", "value": "cn.example", "target": "DIRECT"}]},
      "bindings": [{"kind": "path", "process": "/a/b.exe", "route": "B"}],
      "app_capture": true, "tun_scope": "all")");
  EXPECT_EQ(names(l.Groups),
            (Lines{"tarvel-2-pick", "tarvel-dns", "tarvel-selected-route", "tarvel-smart-policy", "tarvel-tun-policy",
                   "tarvel-2-guard", "tarvel-claude-guard", "tarvel-claude-domain-fence"}));
  // Both policy groups start on "PASS", which hands traffic on to the next rules; switching to the
  // second member makes the smart group refuse and the capture group use the selected route.
  EXPECT_EQ(members(l, "tarvel-smart-policy"), (Lines{"PASS", "REJECT"}));
  EXPECT_EQ(members(l, "tarvel-tun-policy"), (Lines{"PASS", "tarvel-selected-route"}));
  // The ordinary node comes after the routes' proxies and dials out by itself, as it belongs to no
  // chain.
  EXPECT_EQ(l.Proxies.back().find("name")->as_string(), "tarvel-ordinary");
  EXPECT_EQ(l.Proxies.back().find("dialer-proxy"), nullptr);

  // The parts of the rule list in their order, each found by one of its lines.
  Lines rules = rulesOf(l);
  // One marker stands for each stretch of the list. Markers made by AccountRules follow the
  // catalog's data instead of repeating it. The account lines are split around the user rules:
  // entry 0 must come before the user's line and entry 1 after it, so both are looked for.
  Lines markers = {
      "AND,((IN-NAME,tarvel-2),(TARVEL-VERDICT,claude)),tarvel-claude-domain-fence",  // fence
      "AND,((IN-NAME,tarvel-1),(TARVEL-VERDICT,claude)),tarvel-claude-guard",         // listener lines
      "IN-NAME,tarvel-2,REJECT",
      "TARVEL-VERDICT,claude,tarvel-claude-guard",  // verdicts
      "IN-NAME,tarvel-smart,tarvel-smart-policy",
      AccountRules(catalog().ClaudeMatch(), "tarvel-claude-guard")[1],
      AccountRules(catalog().AccountMatch({}), "tarvel-selected-route")[0],
      "DOMAIN,a.example,tarvel-1-exit",  // user rules, unscoped under capture
      AccountRules(catalog().AccountMatch({}), "tarvel-selected-route")[1],
      "RULE-SET,geosite-google,tarvel-selected-route",
      "DOMAIN-SUFFIX,cn.example,DIRECT",  // ordinary lines
      "IN-NAME,tarvel-smart,tarvel-ordinary",  // smart lines
      "PROCESS-PATH,/a/b.exe,tarvel-2-guard",  // bindings
      "NETWORK,UDP,tarvel-smart-policy",
      "MATCH,tarvel-tun-policy",
      "MATCH,tarvel-ordinary",
      "MATCH,REJECT",
  };
  // Each marker is looked for after the one before, since a fence line may repeat a later one.
  auto from = rules.begin();
  for (const std::string& m : markers) {
    auto at = std::find(from, rules.end(), m);
    // Stops at the first missing marker, as searching on from the end would report all later ones
    // as missing too.
    ASSERT_NE(at, rules.end()) << m;
    // The next search begins on the line just found, so neighbouring markers must differ to stand
    // for two lines.
    from = at;
  }
  EXPECT_EQ(rules.back(), "MATCH,REJECT");
  // The smart policy line must follow the verdicts directly. If it came before them, switching it
  // to "REJECT" would also refuse the traffic they let through.
  EXPECT_EQ(indexOf(rules, "IN-NAME,tarvel-smart,tarvel-smart-policy"), indexOf(rules, "TARVEL-VERDICT,mail,REJECT") + 1);
}

// Checks that Build keeps no shared state and only reads its settings: all threads use the same
// object without a lock, so a hidden write could show up as differing output or changed nodes.
TEST(Build, EightThreadsBuildTheSameAndLeaveTheSettingsAlone) {
  const Settings settings = decode(R"("routes": [
      {"name": "A", "mode": "VPN直连", "entry": "E", "exit": "X", "port": 1, "expected": "203.0.113.1"},
      {"name": "B", "mode": "自定义链路", "chain": ["F", "Y"], "combos": [["F", "Y"], ["E", "Y"]], "port": 2}],
      "smart_routing": {"enabled": true, "ordinary_node": "T"}, "app_capture": true, "tun_scope": "all",
      "nodes": {"E": {"type": "ss", "server": "e.example", "port": 443, "x-tarvel-resolvers": ["https://9.9.9.9/dns-query"]},
                "F": {"type": "ss", "server": "f.example", "port": 443, "plugin-opts": {"mode": "websocket"}},
                "T": {"type": "ss", "server": "t.example", "port": 443},
                "X": {"type": "ss", "server": "x.example", "port": 443},
                "Y": {"type": "ss", "server": "y.example", "port": 443, "_tarvel": {"expected": "203.0.113.9"}}})");
  // Taken before any thread starts, as the state to compare with afterwards.
  const Settings copy = settings;
  // Has its full size from the start and one slot per thread, so the vector never reallocates and
  // the writes need no lock.
  std::vector<std::string> outputs(8);
  {
    // Leaving this scope joins the threads, because std::jthread joins in its destructor. The
    // outputs may only be read after that.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      // The index is captured by value because the loop goes on changing it; what is captured by
      // reference outlives the threads.
      threads.emplace_back([&, i] {
        for (int round = 0; round < 5; ++round) {
          auto layout = Build(settings, "TarvelTun", true, false, catalog());
          // An error is stored as its message, so a failed build shows up as differing text
          // instead of ending a thread.
          outputs[i] = layout ? assembled(*layout) : layout.error().message;
        }
      });
    }
  }
  for (const std::string& o : outputs) EXPECT_EQ(o, outputs[0]);
  // Eight equal error messages would pass the comparison above; this member proves that a real
  // configuration was built.
  EXPECT_NE(outputs[0].find("proxy-server-nameserver-policy"), std::string::npos) << outputs[0];
  ASSERT_EQ(settings.Nodes.size(), copy.Nodes.size());
  for (const auto& [name, node] : copy.Nodes) {
    EXPECT_EQ(json::Value(settings.Nodes.at(name)), json::Value(node)) << name;
  }
  EXPECT_EQ(settings.Routes.size(), copy.Routes.size());
  // The resolver list must still be on the node after forty builds, eight threads with five rounds
  // each.
  EXPECT_NE(settings.Nodes.at("E").find("x-tarvel-resolvers"), nullptr);
}

// Compares text, so the order of members counts as well; the default options leave the keys
// unsorted.
TEST(TunAndSniffer, FixedMembersAndPorts) {
  EXPECT_EQ(json::compact_json(json::Value(TunConfig("TarvelGuardTun")), {}),
            R"({"enable":true,"device":"TarvelGuardTun","stack":"mixed","auto-route":true,)"
            R"("auto-detect-interface":true,"strict-route":true,"dns-hijack":["any:53","tcp://any:53"]})");
  EXPECT_EQ(json::compact_json(json::Value(Sniffer(false)), {}),
            R"({"enable":true,"parse-pure-ip":true,"override-destination":false,)"
            R"("sniff":{"TLS":{"ports":[443]},"QUIC":{"ports":[443]},"HTTP":{"ports":[80]}}})");
  // The extra ports go to TLS and HTTP only; QUIC keeps 443 alone in both forms.
  EXPECT_EQ(json::compact_json(*Sniffer(true).find("sniff"), {}),
            R"({"TLS":{"ports":[443,8443]},"QUIC":{"ports":[443]},"HTTP":{"ports":[80,8080]}})");
}

// One port is written as 443.0 and the other as the text "443"; both must come out as the plain
// number. A real fraction such as 12.5 stays, and a zero is written, not dropped.
TEST(Build, NumbersKeepTheirShortestForm) {
  std::string text = assembled(built(std::string(kOneRoute) + R"(, "nodes": {
      "E": {"type": "ss", "server": "e.example", "port": 443.0, "up": 12.5, "alterId": 0},
      "X": {"type": "ss", "server": "x.example", "port": "443"}})"));
  // The comma rules out longer numbers such as 4430, and the missing quote rules out a port left
  // as text.
  EXPECT_NE(text.find(R"("port":443,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("up":12.5)"), std::string::npos);
  EXPECT_NE(text.find(R"("alterId":0)"), std::string::npos);
  EXPECT_EQ(text.find(".0,"), std::string::npos);
  EXPECT_NE(text.find(R"("port":7891)"), std::string::npos);
}

// A whole number written as 7892.0 counts and a repeated port is listed once. Entries without a
// port, ports given as text, numbers outside 1 to 65535 and entries that are not objects are
// skipped. "listeners" must be an array, and the top-level "port" is never counted.
TEST(Build, ListenerPortsAreThoseTheListenersName) {
  struct Case {
    const char* config;
    std::set<std::uint16_t> ports;
  } cases[] = {
      {R"({"listeners": [{"port": 7891}, {"port": 7892.0}, {"port": 7891}, {"name": "no port"}]})", {7891, 7892}},
      {R"({"listeners": [{"port": 0}, {"port": -1}, {"port": 65536}, {"port": "7893"}, 7894, {"port": 65535}]})",
       {65535}},
      {R"({"listeners": {"port": 7891}, "port": 7890})", {}},
      {R"({})", {}},
  };
  for (const Case& c : cases) {
    auto config = json::parse_json_text(c.config);
    // Must stop the test, because the next line dereferences the parsed value and reads it as an
    // object.
    ASSERT_TRUE(config && config->is_object()) << c.config;
    EXPECT_EQ(ListenerPorts(config->as_object()), c.ports) << c.config;
  }
}

}  // namespace
}  // namespace coreconfig
