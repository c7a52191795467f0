#include "desktop/settings/route_lookup.h"

#include <set>
#include <gtest/gtest.h>

#include "desktop/settings/parse_port.h"
#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::dump;
using test::parse;

TEST(RouteLookup, SystemProxyRouteValue) {
  struct Case {
    const char* settings;
    const char* route;  // null: none
    std::size_t position = 0;
  };
  const Case cases[] = {
      {R"({"system_proxy_route": "b", "routes": [{"name": "a"}, {"name": "b"}]})", R"({"name": "b"})", 1},
      {R"({"system_proxy_route": "c", "routes": [{"name": "a"}, {"name": "b"}]})", R"({"name": "a"})", 0},
      {R"({"routes": [{"name": "a"}, {"port": 1}]})", R"({"port": 1})", 1},
      {R"({"system_proxy_route": null, "routes": ["x", {"port": 2}]})", R"("x")", 0},
      {R"({"system_proxy_route": 1, "routes": [{"name": 1.0}, {"name": 1}]})", R"({"name": 1})", 1},
      {R"({"routes": []})", nullptr},
      {R"({"routes": {"name": "a"}})", nullptr},
      {R"({})", nullptr},
      {R"([{"name": "a"}])", nullptr},
  };
  for (const Case& c : cases) {
    const json::Value settings = parse(c.settings);
    std::size_t position = 99;
    const json::Value* route = system_proxy_route_value(settings, &position);
    if (c.route == nullptr) {
      EXPECT_EQ(route, nullptr) << c.settings;
    } else {
      ASSERT_NE(route, nullptr) << c.settings;
      EXPECT_EQ(dump(*route), dump(parse(c.route))) << c.settings;
      EXPECT_EQ(position, c.position) << c.settings;
    }
  }
}

TEST(RouteLookup, ExpectedExit) {
  const char* nodes = R"("nodes": {"e": {"_tarvel": {"expected": "9.9.9.9"}}, "n": {"_tarvel": {"expected": 5}}})";
  struct Case {
    const char* route;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"expected": "1.1.1.1", "exit": "e"})", "1.1.1.1"},
      {R"({"expected": "", "exit": "e"})", "9.9.9.9"},
      {R"({"exit": "n"})", "5"},
      {R"({"exit": "missing"})", ""},
      {R"({"exit": 3})", ""},
      {R"({"expected": 0, "exit": "e"})", "9.9.9.9"},
      {R"({"expected": [1]})", "[1]"},
      {R"({"mode": "自定义链路", "chain": ["x", "e"], "exit": "n"})", "9.9.9.9"},
      {R"({"mode": "自定义链路", "chain": ["x", "e"], "expected": "2"})", "2"},
      {R"({"mode": "自定义链路", "chain": "e", "exit": "n"})", ""},
      {R"({"mode": "自定义链路", "chain": [], "exit": "n"})", "5"},
      {R"({"mode": "自定义链路", "chain": ["x", "e"], "pools": ["", "G"], "expected": "2"})", ""},
      {R"({"mode": "自定义链路", "chain": ["x", "e"], "pools": ["G", ""]})", "9.9.9.9"},
      {R"({"mode": "前置代理", "chain": ["x"], "exit": "e"})", ""},
      {R"({"mode": "前置代理", "chain": ["x"], "exit": "e", "expected": "3.3.3.3"})", "3.3.3.3"},
      {R"("e")", ""},
  };
  json::Value settings = parse(std::string("{") + nodes + "}");
  for (const Case& c : cases) EXPECT_EQ(route_expected_exit(settings, parse(c.route)), c.expected) << c.route;
}

TEST(RouteLookup, SmartRoutingSwitch) {
  struct Case {
    const char* settings;
    const char* after;
  };
  const Case cases[] = {
      {"{}", R"({"smart_routing": {"port": 7900, "rules": [], "enabled": true}})"},
      {R"({"smart_routing": null, "x": 1})", R"({"smart_routing": {"port": 7900, "rules": [], "enabled": true}, "x": 1})"},
      // A removed key's place goes to the object's last key: "x" takes "ordinary_node"'s,
      // then "rules" takes "fallback_configured"'s.
      {R"({"smart_routing": {"enabled": false, "ordinary_node": "o", "default": "d", "fallback_configured": true, "rules": [1],
                             "x": 2}})",
       R"({"smart_routing": {"enabled": true, "x": 2, "default": "", "rules": [1]}})"},
      {R"({"smart_routing": {"port": 1}})", R"({"smart_routing": {"port": 1, "enabled": true}})"},
  };
  for (const Case& c : cases) {
    json::Value doc = parse(c.settings);
    enable_smart_routing(doc);
    EXPECT_EQ(dump(doc), dump(parse(c.after))) << c.settings;
  }
  json::Value not_an_object = parse("[1]");
  reset_smart_routing_default(not_an_object);
  EXPECT_EQ(dump(not_an_object), "[1]");
}

TEST(ParsePort, Values) {
  // The broad agreement with Python's int() is checked against Python itself; these are
  // the kinds of value and the bounds.
  struct Case {
    const char* json;
    int port;  // 0: fails
  };
  const Case cases[] = {
      {"7901", 7901}, {"\"7901\"", 7901}, {"\" \\t7901\\n\"", 7901}, {"\"+80\"", 80}, {"\"0080\"", 80},
      {"\"6_5535\"", 65535}, {"8080.9", 8080}, {"1.5", 1}, {"true", 1}, {"65535", 65535},
      {"\"\\u300080\\u2028\"", 80}, {"\"\\u001c80\"", 80},
      {"0", 0}, {"65536", 0}, {"-1", 0}, {"0.9", 0}, {"false", 0}, {"null", 0}, {"[80]", 0}, {"{}", 0},
      {"\"\"", 0}, {"\"abc\"", 0}, {"\"8_\"", 0}, {"\"_8\"", 0}, {"\"8__0\"", 0}, {"\"- 8\"", 0}, {"\"80.0\"", 0},
      {"\"99999999999999999999999\"", 0}, {"18446744073709551615", 0}, {"\"\\u0663\"", 0},
  };
  for (const Case& c : cases) {
    auto port = parse_port(parse(c.json));
    if (c.port == 0) {
      ASSERT_FALSE(port.has_value()) << c.json;
      EXPECT_EQ(port.error(), AppError::refused("端口必须是 1 到 65535 之间的整数。"));
    } else {
      ASSERT_TRUE(port.has_value()) << c.json;
      EXPECT_EQ(*port, c.port) << c.json;
    }
  }
  EXPECT_FALSE(parse_port(nullptr).has_value());
  EXPECT_FALSE(parse_port(json::Value(std::numeric_limits<double>::quiet_NaN())).has_value());
}

TEST(RouteLookup, GuardedSystemProxyRoute) {
  const char* nodes = R"("nodes": {"x": {"_tarvel": {"expected": "1.2.3.4"}}, "y": {}})";
  struct Case {
    std::string rest;
    const char* guarded;
  } cases[] = {
      {R"("system_proxy_route": "R", "routes": [{"name": "R", "mode": "VPN直连", "exit": "x"}])", "R"},
      {R"("system_proxy_route": "R", "routes": [{"name": "R", "exit": "y", "expected": "5.6.7.8"}])", "R"},
      {R"("system_proxy_route": "R", "routes": [{"name": "R", "mode": "前置+VPN", "exit": "x"}])", ""},
      {R"("system_proxy_route": "R", "routes": [{"name": "R", "exit": "y"}])", ""},
      // No fallback to the first route: only a route of that name counts.
      {R"("system_proxy_route": "S", "routes": [{"name": "R", "exit": "x"}])", ""},
      {R"("system_proxy_route": 7, "routes": [{"name": 7, "exit": "x"}])", "7"},
      {R"("routes": [{"exit": "x"}])", "None"},
      {R"("system_proxy_route": "R", "routes": {"R": {}})", ""},
  };
  for (const auto& c : cases) {
    std::string doc = std::string("{") + nodes + ", " + c.rest + "}";
    EXPECT_EQ(guarded_system_proxy_route(parse(doc)), c.guarded) << doc;
  }
}

TEST(RouteLookup, CaptureRouteNames) {
  const std::string routes = R"("routes": [{"name": "A"}, {"name": "B"}, {"name": 3}, {"name": "A"}])";
  struct Case {
    std::string rest;
    std::set<std::string> names;
  } cases[] = {
      {R"("single_route": true, "system_proxy_route": "B")", {"B"}},
      {R"("single_route": true, "system_proxy_route": "gone")", {"A"}},
      {R"("single_route": true, "app_capture": true)", {"A", "B"}},
      {R"("single_route": 1, "smart_routing": {"enabled": "yes"})", {"A", "B"}},
      {R"("single_route": true, "smart_routing": {"enabled": 0})", {"A"}},
      {R"("single_route": false)", {"A", "B"}},
      {R"("single_route": "")", {"A", "B"}},
  };
  for (const auto& c : cases) {
    std::string doc = "{" + routes + ", " + c.rest + "}";
    EXPECT_EQ(capture_route_names(parse(doc)), c.names) << doc;
  }
  EXPECT_TRUE(capture_route_names(parse(R"({"single_route": true, "routes": [{"name": 7}]})")).empty());
  EXPECT_TRUE(capture_route_names(parse(R"({"routes": {"A": {}}})")).empty());
}

}  // namespace
}  // namespace tarvel::settings
