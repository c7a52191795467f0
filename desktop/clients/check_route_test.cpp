/*
 * Checks which route resolve_check_route picks from a payload, the port and expected exit it
 * returns, and the text of each refusal. Settings and payloads are JSON literals turned into
 * values by parse, so no running core is needed: whether it runs is passed in as a flag. The first
 * test walks a table of requests against one set of settings, and the second covers a route that
 * is configured but not carried.
 */
#include "desktop/clients/check_route.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"

namespace tarvel::clients {
namespace {

// Dereferences the parse result unchecked, so every literal passed in must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

// R1 and R2 share the exit node, yet R2 resolves with an empty expected exit because of its mode.
// Its port is text and still resolves to 7902, while R3's 70000 does not fit a port.
constexpr std::string_view kSettings = R"({
  "nodes": {"n": {"type": "socks5", "server": "127.0.0.1", "port": 1080, "_tarvel": {"expected": "203.0.113.7"}}},
  "routes": [{"name": "R1", "port": 7901, "exit": "n"},
             {"name": "R2", "port": "7902", "exit": "n", "mode": "前置+VPN"},
             {"name": "R3", "port": 70000, "exit": "n"}],
  "single_route": false})";

TEST(ResolveCheckRoute, NamesPortAndExpectedExitOrTheRefusals) {
  struct Case {
    bool running;
    std::string_view payload;
    std::string_view error;  // empty: resolved
    std::string_view name = {};
    std::uint16_t port = 0;
    std::string_view expected = {};
  };
  // The row with via as text and a stopped core shows that the via refusal comes before the
  // refusal for a stopped core.
  const Case cases[] = {
      {true, R"({"route": "R1"})", "", "R1", 7901, "203.0.113.7"},
      {true, R"({"via": {"kind": "route", "name": "R2"}, "route": "R1"})", "", "R2", 7902, ""},
      {true, R"({"via": false, "route": "R1"})", "", "R1", 7901, "203.0.113.7"},
      {true, R"({"via": {"kind": "node", "name": "R1"}})", "出口检测只支持已启动的链路。"},
      {false, R"({"via": "R1"})", "出口检测只支持已启动的链路。"},
      {false, R"({"route": "R1"})", "请先启动链路。"},
      {true, R"({"route": "R9"})", "请选择检测链路。"},
      {true, R"({"route": null})", "请选择检测链路。"},
      {true, R"({})", "请选择检测链路。"},
      {true, R"({"route": "R3"})", "端口必须是 1 到 65535 之间的整数。"},
  };
  json::Value settings = parse(kSettings);
  for (const auto& c : cases) {
    auto target = resolve_check_route(settings, c.running, parse(c.payload));
    if (c.error.empty()) {
      ASSERT_TRUE(target) << c.payload << ": " << target.error().message;
      EXPECT_EQ(target->host, "127.0.0.1");
      EXPECT_EQ(target->name, c.name) << c.payload;
      EXPECT_EQ(target->port, c.port) << c.payload;
      EXPECT_EQ(target->expected, c.expected) << c.payload;
    } else {
      ASSERT_FALSE(target) << c.payload;
      EXPECT_EQ(target.error().code, settings::ErrorCode::action_refused);
      EXPECT_EQ(target.error().message, c.error) << c.payload;
    }
  }
}

TEST(ResolveCheckRoute, ARouteTheCoreDoesNotCarryIsNotStarted) {
  // Route B exists here, so its refusal differs from the one for an unknown name such as R9.
  json::Value settings = parse(R"({"routes": [{"name": "A", "port": 7901}, {"name": "B", "port": 7902}],
                                   "single_route": true, "system_proxy_route": "A"})");
  EXPECT_TRUE(resolve_check_route(settings, true, parse(R"({"route": "A"})")));
  auto other = resolve_check_route(settings, true, parse(R"({"route": "B"})"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "该链路未启动。");
}

}  // namespace
}  // namespace tarvel::clients
