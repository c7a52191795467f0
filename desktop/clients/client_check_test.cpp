/*
 * Runs the client environment check against a fake host whose readings each test sets by hand. The
 * tests start from one passing setup, spoil a reading or two, and compare the report's items,
 * detail text and suggested repairs. A host field set before the call is what the check reads from
 * the start, while an at_lock hook changes the host in the middle of the run, which is how the
 * final verification is reached with stale data. Two smaller tests cover payloads that give an
 * error in place of a report, and the ageing of an exit status into an alarm.
 */
#include "desktop/clients/client_check.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "desktop/clients/fake_client_check_host.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::clients {
namespace {

using testing::FakeClientCheckHost;
using testing::parse_json;

// Route A with the expected exit 8.8.8.8 as the system-proxy route, B beside it; the
// system proxy on A, Claude found in the menu, the route's checks passing and the Claude
// protection and the exit guard satisfied.
void make_passing(FakeClientCheckHost& host) {
  // Route A's port, the applied proxy address and the generation in the observations have to
  // agree. A case that breaks one of these ties gets a path or recheck failure, whatever else it
  // changes.
  host.settings = parse_json(R"({"nodes": {"n": {"_tarvel": {"expected": "8.8.8.8"}}},
      "routes": [{"name": "A", "port": 7901, "exit": "n"}, {"name": "B", "port": 7902}], "system_proxy_route": "A"})");
  host.applied = std::string("127.0.0.1:7901");
  host.discovery = parse_json(R"({"claude": "shell:AppsFolder\\claude.desktop", "chatgpt": "/opt/ChatGPT/chatgpt"})");
  host.observations = parse_json(R"({"via": "A", "generation": 0, "ip": {"ip": "8.8.8.8", "mismatch": false},
      "platform": {"targets": [{"name": "Anthropic API", "result": "reachable"},
                               {"name": "ChatGPT", "host": "chatgpt.com", "status": 403, "result": "authentication_required"}]},
      "browser": {"report": {"status": "done", "verdict": "ok", "sections": []}},
      "region": {"skipped": "跟随总览"}, "guard": {"active": true}})");
  // The empty second member means no tripped fuse. The "fuse tripped" case puts an object with a
  // fuse text there, and that text becomes the guard item's detail.
  host.guard = ClaudeGuardReading{ClaudeGuard{"A", std::nullopt}, std::string("node"), nullptr};
  host.exit_status = "出口正常";
}

// The route is given by name, so its port and expected exit come from the settings. With launch
// false a passing run ends as "ready", with true as "launched".
json::Value payload(std::string_view client, bool launch = false) {
  return json::Object{{"client", client}, {"via", json::Object{{"kind", "route"}, {"name", "A"}}}, {"launch", launch}};
}

// The verdict tests rely on the failing item being the last in the list. The list must not be
// empty, since back() has no answer for that.
json::Value last_item(const json::Value& report) { return report.get("checks")->as_array().back(); }

std::string text(const json::Value& report, std::string_view key) {
  const json::Value* value = report.get(key);
  return value != nullptr ? json::py_json_dumps(*value, {}) : std::string("<none>");
}

// The recorded exceptions while one lives.
struct RecordedExceptions {
  std::vector<std::pair<std::string, std::string>> seen;
  RecordedExceptions() {
    // The hook keeps a pointer to this object, so the object must stay where it was constructed.
    settings::install_exception_hook([this](std::string_view source, std::string_view reason) {
      seen.emplace_back(source, reason);
    });
  }
  // Taking the hook out here keeps a later exception from being written into a vector that no
  // longer exists.
  ~RecordedExceptions() { settings::install_exception_hook(nullptr); }
};

// Covers a full passing run with a launch, then the same host again with a launch that fails.
TEST(ClientCheck, PassesEveryItemAndOpensTheClient) {
  FakeClientCheckHost host;
  make_passing(host);
  auto report = run_client_environment_check(host, payload("claude", true), nullptr);
  ASSERT_TRUE(report);
  EXPECT_EQ(text(*report, "status"), "\"launched\"");
  EXPECT_EQ(report->get("detail")->as_string(), "「A」实测 8.8.8.8，已向桌面请求打开 Claude。");
  EXPECT_EQ(host.launches, std::vector<std::string>{"desktop shell:AppsFolder\\claude.desktop https://claude.ai/  7901"});
  std::vector<std::string> keys;
  for (const json::Value& item : report->get("checks")->as_array()) keys.push_back(item.get("key")->as_string());
  // A passing Claude run lists six items. The "browser", "service", "guard-recheck" and "recheck"
  // keys seen in the verdict table are absent here.
  EXPECT_EQ(keys, (std::vector<std::string>{"install", "route", "path", "exit", "expected", "guard"}));
  // One progress message is expected per item, with none added for the launch itself.
  EXPECT_EQ(host.progress.size(), keys.size());
  EXPECT_EQ(host.held_readings, 1);
  std::vector<std::string> members;
  for (const auto& [key, value] : report->as_object()) members.push_back(key);
  // The members are compared as a sequence, so this pins their order in the report as well as
  // their names. A new member has to be added here at its exact place.
  EXPECT_EQ(members, (std::vector<std::string>{"client", "route", "status", "launched", "repair", "checks", "mode",
                                               "expected", "observations", "actual", "detail", "repairs"}));
  // All checks still pass in this second run, so the failure comes from the launch alone. It is
  // expected as one more item at the end with "retry" as the repair, in a report and not as an
  // error.
  host.launched = std::unexpected(std::string("boom"));
  auto failed = run_client_environment_check(host, payload("claude", true), nullptr);
  ASSERT_TRUE(failed);
  EXPECT_EQ(text(last_item(*failed), "detail"), "\"未能打开 Claude：boom\"");
  EXPECT_EQ(text(*failed, "repair"), "\"retry\"");
}

// Each row spoils the passing setup and names the item that must end the run, with its text and
// the repairs offered. Every row asks for a launch, so the table also shows that a failed check
// opens nothing.
TEST(ClientCheck, VerdictsNameTheFailingItemAndItsRepairs) {
  struct Case {
    std::string_view what;
    std::string_view client;
    // Applied after make_passing, so a row states just its difference from a passing host.
    std::function<void(FakeClientCheckHost&)> change;
    std::string_view key;
    std::string_view detail;
    // A JSON array as text. The order of the repairs matters, because the serialized forms are
    // compared.
    std::string_view repairs;
  };
  const Case cases[] = {
      {"no browser", "claude",
       [](FakeClientCheckHost& h) { h.settings.as_object().set("client_launch_modes", parse_json(R"({"claude": "web"})")); },
       "install", "未找到可用的网页浏览器。", "[]"},
      {"discovery failed", "claude", [](FakeClientCheckHost& h) { h.discovery = std::unexpected(std::string("列表失败")); },
       "install", "列表失败", "[]"},
      {"core stopped in single-route mode", "claude",
       [](FakeClientCheckHost& h) {
         // The system proxy is on route B while the payload asks for A, and single-route mode is
         // on. The expected repairs therefore hold select_route beside proxy.
         h.running = false;
         h.settings.as_object().set("single_route", true);
         h.settings.as_object().set("system_proxy_route", "B");
       },
       "route", "链路未运行。", R"(["proxy", "select_route"])"},
      {"route gone", "claude", [](FakeClientCheckHost& h) { h.settings.as_object().set("routes", json::Array{}); },
       "route", "请选择检测链路。", "[]"},
      {"system proxy off", "claude", [](FakeClientCheckHost& h) { h.applied = std::string(); }, "path",
       "系统代理和应用接管均未开启。", R"(["proxy"])"},
      {"no public exit", "claude", [](FakeClientCheckHost& h) { h.observations->as_object().set("ip", json::Object{}); },
       "exit", "无法测得「A」的公网出口。", "[]"},
      {"other exit family", "claude",
       [](FakeClientCheckHost& h) {
         h.settings.get("nodes")->get("n")->get("_tarvel")->as_object().set("expected", "2001:4860::8888");
       },
       "expected", "预期 2001:4860::8888，实测 8.8.8.8，出口不匹配。", "[]"},
      {"fuse tripped", "claude",
       [](FakeClientCheckHost& h) { h.guard = ClaudeGuardReading{ClaudeGuard{"A", parse_json(R"({"fuse": "已熔断 · 连接走错链路"})")}, "REJECT", nullptr}; },
       "guard", "已熔断 · 连接走错链路", "[]"},
      {"leaking browser", "claude",
       [](FakeClientCheckHost& h) {
         // Two sources feed the repairs: the sections "dns" and "webrtc" from the browser report,
         // then "system_guard" because the guard is enabled in the settings but not active in the
         // observations. A section with the verdict "warn" is listed just like one with "leak".
         h.settings.as_object().set("system_guard_enabled", true);
         h.observations->as_object().set("guard", json::Object{{"active", false}});
         h.observations->as_object().set("browser", parse_json(R"({"report": {"status": "done", "verdict": "leak",
             "summary": "发现泄漏。", "sections": [{"key": "dns", "verdict": "leak", "action": {}},
                                                    {"key": "webrtc", "verdict": "warn", "action": {}}]}})"));
       },
       "browser", "发现泄漏。", R"(["dns", "webrtc", "system_guard"])"},
      {"platform with the fuse", "claude",
       [](FakeClientCheckHost& h) {
         // With no targets at all the item still names Anthropic API. The fuse text is appended to
         // the same detail, while host.guard keeps its passing value so that the guard item does
         // not end the run first.
         h.observations->as_object().set("platform", json::Object{{"targets", json::Array{}}});
         h.fuse = "已熔断 · 出口待核验";
       },
       "service", "Anthropic API平台可用性检测未通过。该链路的 Claude 已熔断 · 出口待核验。", "[]"},
      {"exit unverified", "claude", [](FakeClientCheckHost& h) { h.exit_status = std::nullopt; }, "guard",
       "尚未取得出口核验结果。", "[]"},
      {"exit alarm", "claude", [](FakeClientCheckHost& h) { h.exit_status = "报警：出口无法核验"; }, "guard",
       "报警：出口无法核验", "[]"},
      {"no protection for the account route", "claude",
       [](FakeClientCheckHost& h) {
         // Present for the item, gone by the final verification.
         h.at_lock = [](FakeClientCheckHost& inner) { inner.guard.reset(); };
       },
       "guard-recheck", "尚未取得 Claude 出口保护策略。", "[]"},
      {"quitting", "claude", [](FakeClientCheckHost& h) { h.is_quitting = true; }, "recheck",
       "检测期间链路或代理状态已变化。", "[]"},
      {"mode changed meanwhile", "claude",
       [](FakeClientCheckHost& h) {
         // The items run in desktop mode and the final verification then finds web mode. Setting
         // this before the call would test web mode from the start and never reach the recheck.
         h.at_lock = [](FakeClientCheckHost& inner) {
           inner.settings.as_object().set("client_launch_modes", parse_json(R"({"claude": "web"})"));
         };
       },
       "recheck", "检测期间链路或代理状态已变化。", "[]"},
      {"route switched meanwhile", "claude",
       [](FakeClientCheckHost& h) { h.at_lock = [](FakeClientCheckHost& inner) { ++inner.generation; }; }, "recheck",
       "检测期间链路或代理状态已变化。", "[]"},
      {"chatgpt not installed", "chatgpt", [](FakeClientCheckHost& h) { h.discovery = json::Value(json::Object{}); },
       "install", "未检测到 ChatGPT。", "[]"},
  };
  for (const Case& c : cases) {
    // Rows change settings, observations and hooks in place, so each one needs its own host.
    FakeClientCheckHost host;
    make_passing(host);
    c.change(host);
    auto report = run_client_environment_check(host, payload(c.client, true), nullptr);
    ASSERT_TRUE(report) << c.what;
    json::Value item = last_item(*report);
    EXPECT_EQ(text(item, "key"), json::py_json_dumps(json::Value(c.key), {})) << c.what;
    EXPECT_EQ(text(item, "status"), "\"fail\"") << c.what;
    // Both sides go through the same serializer, so Chinese text compares equal however that
    // serializer writes non-ASCII characters.
    EXPECT_EQ(text(item, "detail"), json::py_json_dumps(json::Value(c.detail), {})) << c.what;
    EXPECT_EQ(text(*report, "repairs"), json::py_json_dumps(parse_json(c.repairs), {})) << c.what;
    EXPECT_TRUE(host.launches.empty()) << c.what;
  }
}

// The advice depends on which sections are listed: WebRTC alone gets the text about all users of
// the machine and restarting browsers, while DNS together with WebRTC gets a combined text that
// announces a single administrator prompt.
TEST(ClientCheck, WebRtcRepairAdviceNamesTheMachinesPolicyAndTheRootPrompt) {
  const struct {
    const char* sections;
    const char* fix;
  } cases[] = {
      {R"([{"key": "webrtc", "verdict": "leak", "action": {}}])",
       "点击修复时会请求系统管理员授权（pkexec），Tarvel 会为本机所有用户补上缺失的 WebRTC 策略，然后重新检测。已打开的浏览器需要重启。"},
      {R"([{"key": "dns", "verdict": "leak", "action": {}}, {"key": "webrtc", "verdict": "warn", "action": {}}])",
       "点击修复将启用 DNS 防护并补上缺失的 WebRTC 策略。写入 WebRTC 策略时会请求一次系统管理员授权（pkexec），随后重新检测。"},
  };
  for (const auto& c : cases) {
    FakeClientCheckHost host;
    make_passing(host);
    // The doubled braces are literal braces to fmt; the one plain {} receives the sections array.
    host.observations->as_object().set(
        "browser", parse_json(fmt::format(R"({{"report": {{"status": "done", "verdict": "leak", "summary": "发现泄漏。",
                                              "sections": {}}}}})",
                                          c.sections)));
    auto report = run_client_environment_check(host, payload("claude", true), nullptr);
    ASSERT_TRUE(report) << c.sections;
    EXPECT_EQ(last_item(*report).get("fix")->as_string(), c.fix) << c.sections;
  }
}

// For ChatGPT the connection to its own service is judged, and the repair says where the fault
// lies: "exit", "routing" or "service".
TEST(ClientCheck, ServiceConnectionOfOtherClients) {
  struct Case {
    std::string_view what;
    std::string_view own;    // the route's own ChatGPT target
    std::string_view fresh;  // the target probed through the client's path, when it differs
    bool smart_path;
    // Empty when the connection is expected to pass; the report must then be "ready".
    std::string_view repair;
    std::string_view detail;
  };
  const Case cases[] = {
      {"own reachable", R"({"name": "ChatGPT", "host": "chatgpt.com", "status": 200, "result": "reachable"})", "{}", false,
       "", "chatgpt.com HTTP 200，服务可达。"},
      {"own timeout, others fine", R"({"name": "ChatGPT", "host": "chatgpt.com", "result": "timeout", "latency": 8000})",
       "{}", false, "exit", "chatgpt.com，连接超时。（8000 ms）"},
      {"client path fails where the port works",
       R"({"name": "ChatGPT", "host": "chatgpt.com", "status": 200, "result": "reachable"})",
       R"({"name": "ChatGPT", "host": "chatgpt.com", "result": "failed", "detail": "连接被重置"})", true, "routing",
       "chatgpt.com，连接被重置"},
      {"blocked", R"({"name": "ChatGPT", "host": "chatgpt.com", "status": 403, "result": "blocked_or_challenged"})", "{}",
       false, "service", "chatgpt.com HTTP 403，访问被拒绝或需要验证。"},
  };
  for (const Case& c : cases) {
    FakeClientCheckHost host;
    make_passing(host);
    // Anthropic API stays reachable in every row. The ChatGPT timeout therefore happens on a route
    // where another service answers, and the expected repair for that is "exit".
    host.observations->as_object().set(
        "platform", json::Object{{"targets", json::Array{parse_json(c.own), parse_json(R"({"name": "Anthropic API",
                                                                                          "result": "reachable"})")}}});
    host.probed = json::Object{{"targets", json::Array{parse_json(c.fresh)}}};
    // The applied proxy moves from the route's port 7901 to the smart routing port 7900, so the
    // client no longer takes the path that the route's own result describes. That result is HTTP
    // 200 here and the fresh probe fails, which is why the repair is "routing".
    if (c.smart_path) {
      host.last_start = host.settings;
      host.last_start->as_object().set("smart_routing", json::Object{{"enabled", true}, {"port", 7900}});
      host.applied = std::string("127.0.0.1:7900");
    }
    auto report = run_client_environment_check(host, payload("chatgpt"), nullptr);
    ASSERT_TRUE(report) << c.what;
    const json::Value* service = nullptr;
    // The item is looked up by key because nothing here promises that it is the last one. The
    // pointer refers into the report, which has to outlive its use below.
    for (const json::Value& item : report->get("checks")->as_array()) {
      if (item.get("key")->as_string() == "service") service = &item;
    }
    ASSERT_NE(service, nullptr) << c.what << text(*report, "checks");
    EXPECT_EQ(service->get("detail")->as_string(), c.detail) << c.what;
    if (c.repair.empty()) {
      EXPECT_EQ(text(*report, "status"), "\"ready\"") << c.what;
      EXPECT_EQ(report->get("detail")->as_string(), "「A」可以打开 ChatGPT。");
    } else {
      EXPECT_EQ(report->get("repair")->as_string(), c.repair) << c.what;
    }
  }
}

TEST(ClientCheck, StaleRunsEndInOneRecheckAndContextsAreReused) {
  RecordedExceptions recorded;
  // An earlier failing item is replaced once the observations belong to another route.
  FakeClientCheckHost host;
  make_passing(host);
  // Two faults at once: the observations were taken through B while A is being checked, and they
  // have no exit address. The second alone would end in a failing "exit" item.
  host.observations->as_object().set("via", "B");
  host.observations->as_object().set("ip", json::Object{});
  auto report = run_client_environment_check(host, payload("claude"), nullptr);
  ASSERT_TRUE(report);
  EXPECT_EQ(text(last_item(*report), "key"), "\"recheck\"");
  // Readings that belong to another route must not be handed on as this route's.
  EXPECT_EQ(report->get("observations"), nullptr);
  EXPECT_EQ(text(*report, "repairs"), "[]");
  for (const json::Value& item : report->get("checks")->as_array()) {
    EXPECT_TRUE(item.get("key")->as_string() != "exit") << text(*report, "checks");
  }
  // The report drops the "exit" item but the hook has already heard of it, so both events are
  // expected, in this order.
  EXPECT_EQ(recorded.seen, (std::vector<std::pair<std::string, std::string>>{{"claude.desktop", "exit"},
                                                                             {"claude.desktop", "recheck"}}));

  // A prepared context: its observations are used, and a moved route is a recheck.
  FakeClientCheckHost prepared;
  make_passing(prepared);
  ClientCheckContext context;
  // These values repeat route A of the settings. The check compares the two, as the changed port
  // further down shows.
  context.route = CheckTarget{"127.0.0.1", 7901, "A", "8.8.8.8"};
  context.observations = *prepared.observations;
  context.discovery = prepared.discovery;
  context.generation = 0;
  // From here a run that ignored the context would return this error, so a passing report shows
  // that the prepared observations were used. They have to be copied into the context before this
  // line replaces them.
  prepared.observations = std::unexpected(settings::AppError::refused("not run"));
  auto reused = run_client_check_with_context(prepared, payload("claude"), context);
  ASSERT_TRUE(reused);
  EXPECT_EQ(text(*reused, "status"), "\"ready\"");
  EXPECT_EQ(prepared.inline_runs, 0);
  // Observations that the caller supplied are not repeated in the report.
  EXPECT_EQ(reused->get("observations"), nullptr);
  // The last progress message carries the complete report as its result.
  EXPECT_EQ(text(prepared.progress.back(), "result"), json::py_json_dumps(*reused, {}));
  // The context now says 7999 while the settings still say 7901. This gives a shorter text than
  // the final recheck does, which also mentions the proxy state.
  context.route->port = 7999;
  auto moved = run_client_environment_check(prepared, payload("claude"), &context);
  ASSERT_TRUE(moved);
  EXPECT_EQ(text(last_item(*moved), "detail"), "\"检测期间链路已变化。\"");
}

// A malformed payload or a failed inline run gives no report at all, in contrast to a failing
// item. Client ids are case-sensitive, and launch must be a real boolean: the text "false" is
// refused, not read as false.
TEST(ClientCheck, PayloadErrorsAndInlineFailuresAreErrors) {
  FakeClientCheckHost host;
  make_passing(host);
  json::Value no_client = payload("claude");
  no_client.as_object().erase("client");
  json::Value text_launch = payload("claude");
  text_launch.as_object().set("launch", "false");
  EXPECT_EQ(run_client_environment_check(host, no_client, nullptr).error().message, "不支持的客户端。");
  EXPECT_EQ(run_client_environment_check(host, payload("Claude"), nullptr).error().message, "不支持的客户端。");
  EXPECT_EQ(run_client_environment_check(host, text_launch, nullptr).error().message, "请选择仅检测或检测后启动。");
  host.observations = std::unexpected(settings::AppError::refused("请先启动链路。"));
  EXPECT_EQ(run_client_environment_check(host, payload("claude"), nullptr).error().message, "请先启动链路。");
}

// The arguments are the status, the time of the last verification and the current time. At 1000 -
// 910 = 90 seconds the status still stands and at 91 it becomes the alarm, as it does with no
// verification time. A status other than the OK text, or none, is passed through unchanged.
TEST(ExitUnverifiedAlarm, AnOkStatusAgesIntoAnAlarm) {
  EXPECT_EQ(exit_unverified_alarm("出口正常", 910.0, 1000.0), "出口正常");
  EXPECT_EQ(exit_unverified_alarm("出口正常", 909.0, 1000.0), "报警：出口无法核验");
  EXPECT_EQ(exit_unverified_alarm("出口正常", std::nullopt, 1000.0), "报警：出口无法核验");
  EXPECT_EQ(exit_unverified_alarm("等待核验", std::nullopt, 1000.0), "等待核验");
  EXPECT_EQ(exit_unverified_alarm(std::nullopt, 1.0, 1000.0), std::nullopt);
}

}  // namespace
}  // namespace tarvel::clients
