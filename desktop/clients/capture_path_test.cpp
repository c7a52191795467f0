/*
 * Drives the review through a fake host whose fields supply the settings, TUN state, applied proxy
 * and last start, and compares the resulting JSON. Both review tests go through the `review`
 * helper, with route A as the default target. Findings are compared by code and message, because
 * code_and_message drops the advice text. The last test calls the settings readers directly. The
 * expected proxy wording is the one compiled for systems other than Windows.
 */
#include "desktop/clients/capture_path.h"

#include <gtest/gtest.h>

#include "desktop/clients/fake_client_check_host.h"

namespace tarvel::clients {
namespace {

using testing::FakeClientCheckHost;
using testing::parse_json;

// Has to agree with the settings that `routing` builds, where A has port 7901 and its node expects
// 8.8.8.8.
const CheckTarget kRouteA{"127.0.0.1", 7901, "A", "8.8.8.8"};

// Routes A (expected 8.8.8.8 through its node) and B, A the system-proxy route.
json::Value routing(std::string_view extra = "") {
  // `extra` is pasted in before the closing brace, so it must be empty or start with a comma.
  return parse_json(std::string(R"({"nodes": {"n": {"_tarvel": {"expected": "8.8.8.8"}}},
      "routes": [{"name": "A", "port": 7901, "exit": "n"}, {"name": "B", "port": 7902}],
      "system_proxy_route": "A")") + std::string(extra) + "}");
}

json::Value review(FakeClientCheckHost& host, std::string_view client = "claude", std::string_view program = "",
                   ClientLaunchMode mode = ClientLaunchMode::desktop, const CheckTarget& route = kRouteA) {
  // Has to follow the categories in the client table, where "chatgpt" belongs to "gpt" and
  // "antigravity" to "google"; otherwise the disabled-category check would look for the wrong
  // name.
  auto row_category = client == "chatgpt" ? "gpt" : client == "antigravity" ? "google" : "claude";
  return capture_review_json(review_capture_path(host, route, client, row_category, program, mode));
}

json::Value found(std::string_view code, std::string_view message) {
  return json::Object{{"code", code}, {"message", message}};
}

json::Value code_and_message(json::Value answer) {
  // A path answer has no `code` and passes through whole, so its host, port and description are
  // compared too.
  if (answer.get("code") == nullptr) return answer;
  return json::Object{{"code", *answer.get("code")}, {"message", *answer.get("message")}};
}

TEST(CapturePathReview, WalksTheCaptureWaysInOrder) {
  struct Case {
    std::string_view what;
    std::string_view extra;  // settings members after system_proxy_route
    bool tun;
    std::string_view applied;
    json::Value expected;
  };
  // "CLAUDE.EXE" matches because both sides are lower-cased, and a binding with an empty route
  // lets the review run on to the TUN path. In "rule elsewhere" the leading dot and the capital of
  // ".Anthropic.com" are removed before it is matched with the catalog domain.
  const Case cases[] = {
      {"system proxy on the route", "", false, "127.0.0.1:7901",
       parse_json(R"({"host": "127.0.0.1", "port": 7901, "description": "系统代理使用该链路的固定端口。"})")},
      {"nothing captures", "", false, "", found("proxy", "系统代理和应用接管均未开启。")},
      {"binding elsewhere", R"(, "bindings": [{"kind": "name", "process": "CLAUDE.EXE", "route": "B"}])", true, "",
       found("bindings", "应用接管中的进程绑定指向「B」。")},
      {"the Linux program name", R"(, "bindings": [{"kind": "name", "process": "claude", "route": "B"}])", true, "",
       found("bindings", "应用接管中的进程绑定指向「B」。")},
      {"binding without route", R"(, "bindings": [{"kind": "name", "process": "claude.exe", "route": ""}])", true, "",
       parse_json(R"({"host": "127.0.0.1", "port": 7901, "description": "应用通过 TUN 分流接管。"})")},
      {"system proxy on another port", "", false, "127.0.0.1:7902",
       found("proxy", "当前系统代理没有使用所选链路或智能分流入口。")},
      {"category off", R"(, "smart_routing": {"categories": [{"id": "claude", "enabled": false}]})", true, "",
       found("routing", "当前分流设置已禁用此客户端的服务分类。")},
      {"rule elsewhere", R"(, "smart_routing": {"categories": [{"id": "claude", "enabled": true}],
          "rules": [{"kind": "DOMAIN-SUFFIX", "value": ".Anthropic.com", "target": "B"}]})", true, "",
       found("routing", "规则将 anthropic.com 发往「B」。")},
  };
  for (const Case& c : cases) {
    // A new host per case keeps one case's state from leaking into the next.
    FakeClientCheckHost host;
    host.settings = routing(c.extra);
    host.tun = c.tun;
    host.applied = std::string(c.applied);
    EXPECT_EQ(code_and_message(review(host)), c.expected) << c.what;
  }
}

TEST(CapturePathReview, FindingsOfTheSelectedRouteAndTheReadings) {
  // One host serves the whole test and each step changes just some of its fields, so a step
  // depends on what the earlier ones left behind.
  FakeClientCheckHost host;
  host.settings = routing();
  host.applied = std::string("127.0.0.1:7901");
  // The applied port 7901 is A's, the target B has 7902, and the settings select A, so the review
  // stops at the selection.
  EXPECT_EQ(code_and_message(review(host, "claude", "", ClientLaunchMode::desktop, {"127.0.0.1", 7902, "B", ""})),
            found("select_route", "系统代理或应用接管当前使用其他链路。"));
  host.applied = std::unexpected(std::string("registry"));
  EXPECT_EQ(code_and_message(review(host)), found("retry", "无法读取当前系统代理状态。"));
  // The command-line session always gets the route's own port.
  EXPECT_EQ(review(host, "claude", "", ClientLaunchMode::cli),
            parse_json(R"({"host": "127.0.0.1", "port": 7901, "description": "命令行会话使用该链路的固定代理端口。"})"));
  host.applied = std::string();
  host.tun = true;
  // `enabled` is false here; the PAC address alone is enough for the finding.
  host.proxy_settings = parse_json(R"({"enabled": false, "pac": "http://wpad/x.pac"})");
  EXPECT_EQ(code_and_message(review(host)), found("proxy", "系统代理使用其他代理或自动配置脚本，客户端路径未确认。"));
  host.proxy_settings = std::unexpected(std::string("no"));
  EXPECT_EQ(code_and_message(review(host)), found("retry", "无法读取当前系统代理状态。"));
  // The web mode matches the browser's file name; a path binding its exact path.
  host.proxy_settings = json::Value(json::Object{});
  host.settings = routing(R"(, "bindings": [{"kind": "name", "process": "chrome", "route": "B"}])");
  EXPECT_EQ(code_and_message(review(host, "claude", "/opt/google/chrome/chrome", ClientLaunchMode::web)),
            found("bindings", "应用接管中的进程绑定指向「B」。"));
  // The name binding to B stands first, yet the path binding to A is taken, so the review reaches
  // A's port.
  host.settings = routing(R"(, "bindings": [{"kind": "name", "process": "chrome", "route": "B"},
      {"kind": "path", "process": "/opt/google/chrome/chrome", "route": "A"}])");
  EXPECT_EQ(review(host, "claude", "/opt/google/chrome/chrome", ClientLaunchMode::web).get("port")->as_u64(), 7901u);
  // The smart entry of the last start carries the service.
  host.tun = false;
  // No smart port is given, so the entry falls back to 7900, the port applied in the next step.
  // With TUN off, the system proxy is what carries the client.
  host.last_start = routing(R"(, "smart_routing": {"enabled": true}, "routes": [{"name": "A", "port": 7901, "exit": "n"}])");
  host.applied = std::string("127.0.0.1:7900");
  EXPECT_EQ(review(host), parse_json(R"({"host": "127.0.0.1", "port": 7900, "description": "系统代理通过智能分流接管此服务。"})"));
  // A route without an expected exit never gets past the exit finding.
  EXPECT_EQ(code_and_message(review(host, "claude", "", ClientLaunchMode::desktop, {"127.0.0.1", 7901, "A", ""})),
            found("exit", "该链路尚未配置可供应用分流使用的预期出口。"));
}

TEST(SmartRoutingReaders, EntryConflictAndSystemProxyRoute) {
  json::Value on = parse_json(R"({"smart_routing": {"enabled": true}})");
  EXPECT_EQ(smart_routing_entry(true, &on), json::Value(7900));
  json::Value off = parse_json(R"({"smart_routing": {"enabled": 0, "port": 1}})");
  EXPECT_EQ(smart_routing_entry(true, &off), std::nullopt);
  EXPECT_EQ(smart_routing_entry(false, &on), std::nullopt);
  EXPECT_EQ(smart_routing_entry(true, nullptr), std::nullopt);

  // The same DIRECT rule is ignored at first and reported once categories are set.
  json::Value direct = parse_json(R"({"rules": [{"kind": "DOMAIN-SUFFIX", "value": "anthropic.com", "target": "DIRECT"}]})");
  EXPECT_FALSE(category_route_targets(direct, "claude", "A"));
  direct.as_object().set("categories", parse_json(R"([{"id": "claude", "enabled": true}])"));
  auto conflict = category_route_targets(direct, "claude", "A");
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->target, "DIRECT");
  EXPECT_FALSE(category_route_targets(parse_json(R"({"rules": [{"kind": "DOMAIN-SUFFIX", "value": "anthropic.com",
      "target": "A"}, {"kind": "DOMAIN-SUFFIX", "value": "anthropic.com", "target": "B"}]})"), "claude", "A"));

  EXPECT_EQ(system_proxy_route_of(parse_json(R"({"routes": []})")), std::unexpected(std::string("请选择检测链路。")));
  EXPECT_EQ(system_proxy_route_of(parse_json(R"({"routes": [{"name": "A"}, {"name": "B"}], "system_proxy_route": "X"})")),
            parse_json(R"({"name": "A"})"));
  // The absent `system_proxy_route` reads as null and equals the null name, so the second route is
  // chosen over the first.
  EXPECT_EQ(system_proxy_route_of(parse_json(R"({"routes": [{"name": "A"}, {"name": null}]})")),
            parse_json(R"({"name": null})"));
}

}  // namespace
}  // namespace tarvel::clients
