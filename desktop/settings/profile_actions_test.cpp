/*
 * Runs the profile actions against a fake host that keeps the document in memory and writes down
 * each engine and commit call in order. The tests compare that list, the returned text and the
 * document afterwards, which shows both what an action did and how far it got before failing.
 * Errors are planted in the host beforehand. A second fake stands in for the service link and
 * records its requests and log lines for send_guard_set.
 */
#include "desktop/settings/profile_actions.h"

#include <cmath>
#include <deque>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::dump;
using test::parse;

// The application state, commit step and engine as the actions see them.
struct FakeHost : ProfileHost {
  // Replaced by a new object on commit and not edited in place, so a reference an action took
  // earlier still reads the old document.
  std::shared_ptr<const json::Value> doc;
  // Calls are listed when they are made, before any planted error is returned, so a failed commit
  // or start appears here too.
  std::vector<std::string> calls;
  std::vector<json::Value> started_with;
  std::uint64_t generation = 0;
  std::vector<std::string> status;
  int notices = 0;
  double monitor_time = 0;
  bool running = false;
  bool capture = true;
  std::optional<AppError> commit_error, stop_error, config_error;
  // One entry is used up per start, in order: an empty optional means success, and so does a queue
  // that has run out. Two entries thus set the switch's start and the recovery's start apart.
  std::deque<std::optional<AppError>> start_results;

  explicit FakeHost(const char* settings) : doc(std::make_shared<json::Value>(parse(settings))) {}

  std::shared_ptr<const json::Value> settings() const override { return doc; }
  std::expected<void, AppError> commit_settings(json::Value d, bool raise, bool backup) override {
    calls.push_back(std::string("commit") + (raise ? " raise" : "") + (backup ? " backup" : ""));
    if (commit_error) return std::unexpected(*commit_error);
    // Raised only after the planted error has been ruled out, so a failed commit leaves the count
    // and the document alone.
    if (raise) ++generation;
    doc = std::make_shared<json::Value>(std::move(d));
    return {};
  }
  void set_status_message(std::string text) override {
    status.push_back(std::move(text));
    ++notices;
  }
  void notify_changed() override { ++notices; }
  void advance_route_generation() override {
    calls.push_back("advance");
    ++generation;
    ++notices;
  }
  void set_route_monitor_time(double t) override { monitor_time = t; }
  bool can_capture_apps() const override { return capture; }
  bool core_alive() const override { return running; }
  std::expected<void, AppError> start_core(const json::Value& s) override {
    calls.push_back("start");
    started_with.push_back(s);
    std::optional<AppError> r;
    if (!start_results.empty()) {
      r = start_results.front();
      start_results.pop_front();
    }
    if (r) return std::unexpected(*r);
    return {};
  }
  std::expected<void, AppError> stop_core_restoring_proxy() override {
    calls.push_back("stop");
    if (stop_error) return std::unexpected(*stop_error);
    return {};
  }
  std::expected<json::Value, AppError> generate_core_config(const json::Value&, bool diagnostics) override {
    calls.push_back(diagnostics ? "config diagnostics" : "config");
    if (config_error) return std::unexpected(*config_error);
    return json::Value(json::Object{});
  }
};

// Gives one string to compare in either case: the dumped result, which is "null" on success, or
// the error's message.
std::string run_save(FakeHost& host, const char* payload) {
  auto r = save_profile(host, parse(payload));
  return r ? dump(*r) : r.error().message;
}

// The names are trimmed before the comparison, so " office" with a tab after it clashes with
// "office". The ideographic space U+3000 is trimmed as well. The 64 and 65 character names sit on
// both sides of the limit, and each character is several bytes long, so a count of bytes would
// refuse both.
TEST(SaveProfile, NamesAndRefusals) {
  std::string sixty_four, sixty_five;
  for (int i = 0; i < 64; ++i) sixty_four += "方";
  sixty_five = sixty_four + "案";
  struct Case {
    std::string payload;
    std::string result;
    std::string stored;  // name of the new profile when saved
  };
  const Case cases[] = {
      {R"({"name": "  家里 \u3000"})", "null", "家里"},
      {R"({"name": "office"})", "方案名称已存在，请使用其他名称。", ""},
      {R"({"name": " office\t"})", "方案名称已存在，请使用其他名称。", ""},
      {R"({"name": "Office"})", "null", "Office"},
      {R"({"name": "office2"})", "null", "office2"},
      {R"({"name": "12"})", "null", "12"},
      {R"({"name": null})", "null", "None"},
      {R"({"name": 5})", "null", "5"},
      {R"({})", "请填写 1 到 64 字的方案名称。", ""},
      {R"({"name": " \n "})", "请填写 1 到 64 字的方案名称。", ""},
      {"{\"name\": \"" + sixty_four + "\"}", "null", sixty_four},
      {"{\"name\": \"" + sixty_five + "\"}", "请填写 1 到 64 字的方案名称。", ""},
  };
  for (const Case& c : cases) {
    // The stored list also holds a profile whose name is the number 12 and an entry that is not an
    // object. Neither may stop a save or be lost by it, hence the size of four afterwards.
    FakeHost host(R"({"routes": [{"name": "r"}], "tun_scope": "all", "nodes": {"n": {}},
                      "network_profiles": [{"id": "p0", "name": "office"}, {"id": "p1", "name": 12}, "raw"]})");
    std::string before = dump(*host.doc);
    EXPECT_EQ(run_save(host, c.payload.c_str()), c.result) << c.payload;
    // An empty stored name marks a refusal, which must leave no trace: the same document, no calls
    // and no message.
    if (c.stored.empty()) {
      EXPECT_EQ(dump(*host.doc), before);
      EXPECT_TRUE(host.calls.empty());
      EXPECT_TRUE(host.status.empty());
      continue;
    }
    const json::Array& profiles = host.doc->get("network_profiles")->as_array();
    ASSERT_EQ(profiles.size(), 4u);
    const json::Value& saved = profiles.back();
    EXPECT_EQ(saved.get("name")->as_string(), c.stored);
    EXPECT_EQ(host.status, std::vector<std::string>{"已保存方案「" + c.stored + "」。后续配置更改会自动保存到当前方案。"});
    EXPECT_EQ(host.calls, std::vector<std::string>{"commit backup"});
  }
}

TEST(SaveProfile, StoredRecord) {
  FakeHost host(R"({"routes": [{"name": "r"}], "bindings": [], "nodes": {"n": {}}})");
  ASSERT_EQ(run_save(host, R"({"name": "p"})"), "null");
  const json::Value& doc = *host.doc;
  const json::Value& saved = doc.get("network_profiles")->as_array().back();
  const std::string& id = saved.get("id")->as_string();
  // A version 4 UUID without hyphens, 32 hex digits in all: the thirteenth is the version 4 and
  // the seventeenth is one of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
  EXPECT_EQ(doc.get("active_profile")->as_string(), id);
  // The source document has no app_capture, tun_scope or smart_routing, so this also pins the
  // defaults that are filled in. The nodes are not part of a profile's configuration.
  EXPECT_EQ(dump(*saved.get("config")),
            R"({"routes": [{"name": "r"}], "bindings": [], "app_capture": false, "tun_scope": "apps", )"
            R"("smart_routing": {}, "system_proxy_route": "", "single_route": false})");
  // New members go at the end of the document.
  EXPECT_EQ(doc.as_object()[doc.as_object().size() - 2].key, "active_profile");
  EXPECT_EQ(doc.as_object()[doc.as_object().size() - 1].key, "network_profiles");
  // One notice comes from setting the status message and one from the explicit call after it.
  EXPECT_EQ(host.notices, 2);
}

TEST(SaveProfile, CommitFailureLeavesTheDocument) {
  FakeHost host("{}");
  host.commit_error = AppError{ErrorCode::io_error, "磁盘已满"};
  // The commit's own message comes through with no prefix, unlike a failed commit in a switch.
  EXPECT_EQ(run_save(host, R"({"name": "p"})"), "磁盘已满");
  EXPECT_EQ(dump(*host.doc), "{}");
  EXPECT_TRUE(host.status.empty());
}

TEST(DeleteProfile, Cases) {
  struct Case {
    const char* settings;
    const char* payload;
    const char* after;
  };
  // In order: each profile with the id goes, twins included; deleting the active profile empties
  // active_profile; a payload without an id removes the entries that have none, and the missing
  // active_profile also matches and is added as empty; the number 1 leaves "1" in place; a list
  // that is not an array becomes an empty one.
  const Case cases[] = {
      {R"({"active_profile": "b", "network_profiles": [{"id": "a"}, {"id": "b"}, {"id": "a", "name": "twin"}]})",
       R"({"id": "a"})", R"({"active_profile": "b", "network_profiles": [{"id": "b"}]})"},
      {R"({"active_profile": "b", "network_profiles": [{"id": "a"}, {"id": "b"}]})", R"({"id": "b"})",
       R"({"active_profile": "", "network_profiles": [{"id": "a"}]})"},
      {R"({"network_profiles": [{"id": "a"}, "raw", {"name": "no id"}, {"id": 1}]})", "{}",
       R"({"network_profiles": [{"id": "a"}, {"id": 1}], "active_profile": ""})"},
      {R"({"network_profiles": [{"id": "1"}, {"id": 1}]})", R"({"id": 1})", R"({"network_profiles": [{"id": "1"}]})"},
      {R"({"network_profiles": "x"})", R"({"id": "a"})", R"({"network_profiles": []})"},
  };
  for (const Case& c : cases) {
    FakeHost host(c.settings);
    auto r = delete_profile(host, parse(c.payload));
    ASSERT_TRUE(r.has_value()) << c.settings;
    EXPECT_EQ(dump(*host.doc), dump(parse(c.after))) << c.settings;
    EXPECT_EQ(host.calls, std::vector<std::string>{"commit backup"});
    EXPECT_TRUE(host.status.empty());
  }
}

// The active p1 runs with capture on and scope "all". p2 disagrees with the current document on
// capture, scope, nodes and smart routing, and adds an unknown member x, so a switch to it shows
// which side wins for each. p3 has no routes and a number for a name, p4 has a configuration that
// is not an object, and p5 has routes and asks for capture.
const char* kSwitchDoc = R"({
  "nodes": {"a": {}}, "routes": [{"name": "cur"}], "app_capture": true, "tun_scope": "all",
  "smart_routing": {"enabled": false, "ordinary_node": "a", "default": "d"},
  "active_profile": "p1",
  "network_profiles": [
    {"id": "p1", "name": "当前", "config": {"routes": [{"name": "cur"}]}},
    {"id": "p2", "name": "家", "config": {"routes": [{"name": "home"}], "app_capture": false, "tun_scope": "apps",
     "single_route": 1, "nodes": {"b": {}}, "smart_routing": {"fallback_configured": true, "rules": []}, "x": 1}},
    {"id": "p3", "name": 7, "config": {"routes": []}},
    {"id": "p4", "config": "broken"},
    {"id": "p5", "config": {"routes": [{"name": "cap"}], "app_capture": true}}
  ]})";

// The id is inserted as JSON text, so callers pass the quotes themselves and can also pass a bare
// null.
std::string run_switch(FakeHost& host, const char* id) {
  auto r = switch_profile(host, parse(std::string(R"({"id": )") + id + "}"));
  return r ? dump(*r) : r.error().message;
}

TEST(SwitchProfile, Success) {
  FakeHost host(kSwitchDoc);
  host.running = true;
  ASSERT_EQ(run_switch(host, R"("p2")"), "null");
  // The order is the point here: the configuration is checked before the generation moves, and the
  // commit comes after the new core has started.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"config", "advance", "stop", "start", "commit raise backup"}));
  // One from the advance before the restart and one from the raising commit.
  EXPECT_EQ(host.generation, 2u);
  const json::Value& doc = *host.doc;
  EXPECT_EQ(dump(*doc.get("routes")), R"([{"name": "home"}])");
  EXPECT_EQ(dump(*doc.get("nodes")), R"({"b": {}})");
  EXPECT_EQ(dump(*doc.get("app_capture")), "true");  // the current switch, not the profile's
  EXPECT_EQ(dump(*doc.get("tun_scope")), R"("all")");
  // The profile stores the number 1, which the switch turns into a boolean by its truth value.
  EXPECT_EQ(dump(*doc.get("single_route")), "true");
  EXPECT_EQ(dump(*doc.get("active_profile")), R"("p2")");
  // The profile's smart routing replaces the current object as a whole, so the old ordinary_node
  // and default are gone. Enabling it adds the member at the end, and fallback_configured has been
  // removed.
  EXPECT_EQ(dump(*doc.get("smart_routing")), R"({"rules": [], "enabled": true})");
  EXPECT_EQ(dump(*doc.get("x")), "1");
  for (const json::Value& p : doc.get("network_profiles")->as_array()) {
    const json::Value* smart = p.get("config") ? p.get("config")->get("smart_routing") : nullptr;
    if (smart && smart->is_object()) {
      EXPECT_EQ(smart->get("ordinary_node"), nullptr);
      EXPECT_EQ(smart->get("fallback_configured"), nullptr);
    }
  }
  // The core must run on the same document that is stored, so the final adjustments have to be
  // made before the start.
  EXPECT_EQ(dump(host.started_with.at(0)), dump(doc));
  EXPECT_TRUE(std::isinf(host.monitor_time) && host.monitor_time < 0);
  EXPECT_EQ(host.status, std::vector<std::string>{"已切换到「家」。目标应用可能需要重连。"});

  // Without a core an empty profile is fine; a number name shows as its text.
  FakeHost idle(kSwitchDoc);
  ASSERT_EQ(run_switch(idle, R"("p3")"), "null");
  // With no core running there is nothing to stop or start, and with an empty route list no
  // configuration is built either.
  EXPECT_EQ(idle.calls, (std::vector<std::string>{"advance", "commit raise backup"}));
  EXPECT_EQ(dump(*idle.doc->get("tun_scope")), R"("all")");
  EXPECT_EQ(idle.status, std::vector<std::string>{"已切换到「7」。目标应用可能需要重连。"});
}

// Each case runs with a live core and must leave it alone. The null id finds nothing because all
// five profiles have an id, and p1 returns "null" since it is already active. p5 passes every
// check except the one for capture, which the host reports as unavailable.
TEST(SwitchProfile, RefusalsBeforeAnyChange) {
  struct Case {
    const char* id;
    bool running, capture;
    std::string result;
  };
  const Case cases[] = {
      {R"("nope")", true, true, "网络方案不存在。"},
      {R"(null)", true, true, "网络方案不存在。"},
      {R"("p1")", true, true, "null"},  // already active
      {R"("p4")", true, true, "网络方案配置无效。"},
      {R"("p3")", true, true, "目标方案没有链路，请先停止再切换。"},
      {R"("p5")", true, false, "目标方案需要 Tarvel TUN 服务。请先停止、切换方案，再打开顶栏的「TUN」开关。"},
  };
  for (const Case& c : cases) {
    FakeHost host(kSwitchDoc);
    host.running = c.running;
    host.capture = c.capture;
    std::string before = dump(*host.doc);
    EXPECT_EQ(run_switch(host, c.id), c.result) << c.id;
    EXPECT_EQ(dump(*host.doc), before);
    EXPECT_EQ(host.generation, 0u) << c.id;
    EXPECT_TRUE(host.status.empty());
    // Building the configuration is the only call allowed, since p5 gets that far before the
    // capture check refuses it.
    for (const std::string& call : host.calls) EXPECT_EQ(call, "config") << c.id;
  }
  // The error from building the configuration is returned as it is, without the text about keeping
  // the old profile, because nothing had been changed yet.
  FakeHost bad_config(kSwitchDoc);
  bad_config.config_error = AppError::internal("KeyError: 'config'");
  EXPECT_EQ(run_switch(bad_config, R"("p2")"), "KeyError: 'config'");
  EXPECT_EQ(bad_config.generation, 0u);
}

// The results differ by how far the switch got. A failed start or commit leads to a second stop
// and start when a core was running, a failed commit without one only gets the prefix, and a
// failed stop ends the switch at once with its own message and no restart.
TEST(SwitchProfile, FailuresAfterTheGenerationIsRaised) {
  const AppError start_failed = AppError::refused("内核启动失败。");
  const AppError disk = AppError{ErrorCode::io_error, "磁盘已满"};
  struct Case {
    const char* label;
    bool running;
    // The first entry answers the start of the new routing, the second the restart of the old one.
    std::deque<std::optional<AppError>> starts;
    bool commit_fails, stop_fails;
    std::string result;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"start fails, old routing back", true, {start_failed, std::nullopt}, false, false,
       "方案切换失败，已保留原方案：内核启动失败。", {"config", "advance", "stop", "start", "stop", "start"}},
      {"start fails, old routing fails too", true, {start_failed, start_failed}, false, false,
       "方案切换失败，原方案也未能重新启动；配置未切换，请检查网络。", {"config", "advance", "stop", "start", "stop", "start"}},
      {"commit fails with a core", true, {}, true, false, "方案切换失败，已保留原方案：磁盘已满",
       {"config", "advance", "stop", "start", "commit raise backup", "stop", "start"}},
      {"commit fails without a core", false, {}, true, false, "方案切换失败，已保留原方案：磁盘已满",
       {"config", "advance", "commit raise backup"}},
      {"stop fails", true, {}, false, true, "无法停止内核。", {"config", "advance", "stop"}},
  };
  for (const Case& c : cases) {
    FakeHost host(kSwitchDoc);
    host.running = c.running;
    host.start_results = c.starts;
    if (c.commit_fails) host.commit_error = disk;
    if (c.stop_fails) host.stop_error = AppError::refused("无法停止内核。");
    std::string before = dump(*host.doc);
    EXPECT_EQ(run_switch(host, R"("p2")"), c.result) << c.label;
    EXPECT_EQ(host.calls, c.calls) << c.label;
    EXPECT_EQ(dump(*host.doc), before) << c.label;
    // Only the advance counts here, as no case reaches a successful commit. The raise is not taken
    // back on recovery.
    EXPECT_EQ(host.generation, 1u) << c.label;
    EXPECT_TRUE(host.status.empty()) << c.label;
    // Two starts mean recovery ran, and the second one must have been given the old document, not
    // the one that failed.
    if (host.started_with.size() == 2) {
      EXPECT_EQ(dump(host.started_with[1]), before) << c.label;
    }
  }
}

struct FakeLink : GuardServiceLink {
  std::vector<std::pair<std::string, std::optional<json::Value>>> requests;
  std::optional<AppError> guard_error, timings_error;
  std::vector<std::string> logged;
  std::expected<json::Value, AppError> call(std::string_view op, const std::optional<json::Value>& payload) override {
    requests.emplace_back(std::string(op), payload);
    if (op == "guard_set" && guard_error) return std::unexpected(*guard_error);
    if (op == "timings" && timings_error) return std::unexpected(*timings_error);
    // The two replies differ, so the test can tell which one was returned and which one went to
    // the log.
    return parse(op == "guard_set" ? R"({"ok": true})" : R"({"guard": []})");
  }
  void log_service_timings(std::string_view op, std::chrono::nanoseconds,
                           const std::expected<json::Value, AppError>& timings) override {
    logged.push_back(timings ? fmt::format("{} {}", op, dump(*timings)) : fmt::format("{} failed", op));
  }
};

TEST(SendGuardSet, RequestsAndLog) {
  json::Value policy = parse(R"({"rules": [], "bindings": [], "account": ""})");
  FakeLink link;
  auto reply = send_guard_set(policy, link);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(dump(*reply), R"({"ok": true})");
  ASSERT_EQ(link.requests.size(), 2u);
  EXPECT_EQ(link.requests[0].first, "guard_set");
  EXPECT_EQ(dump(*link.requests[0].second), dump(policy));
  EXPECT_EQ(link.requests[1].first, "timings");
  // The timings request carries no payload at all, which is different from sending a JSON null.
  EXPECT_FALSE(link.requests[1].second.has_value());
  EXPECT_EQ(link.logged, std::vector<std::string>{R"(guard_set {"guard": []})"});

  FakeLink timings_fail;
  timings_fail.timings_error = AppError::internal("pipe closed");
  // A failed timings request does not turn a policy that was accepted into an error; it only
  // changes the log line.
  EXPECT_TRUE(send_guard_set(policy, timings_fail).has_value());
  EXPECT_EQ(timings_fail.logged, std::vector<std::string>{"guard_set failed"});

  FakeLink refused;
  refused.guard_error = AppError::refused("服务未运行。");
  EXPECT_EQ(send_guard_set(policy, refused).error().message, "服务未运行。");
  // When the policy itself is refused, the timings are not requested and nothing is logged.
  EXPECT_EQ(refused.requests.size(), 1u);
  EXPECT_TRUE(refused.logged.empty());
}

}  // namespace
}  // namespace tarvel::settings
