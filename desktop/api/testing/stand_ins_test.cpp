#include "desktop/api/testing/stand_ins.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/crypto/test_support.h"
#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

using crypto::testing::TempDir;
using settings::ErrorCode;

// Folds the possible results of a call into one string, so that one comparison covers them. An
// error becomes code and message joined by a colon, as in "action_refused:不行"; a value becomes its
// JSON text, so the string a1 shows up with its quotes.
std::string outcome(const Played& played) {
  // Asked first, because an unscripted call would otherwise show as its plain result and could not
  // be told from a scripted value.
  if (!played.scripted) return "neutral";
  if (!played.result) {
    return std::string(settings::error_code(played.result.error())) + ":" + played.result.error().message;
  }
  return dump(*played.result);
}

TEST(StandIns, BehavioursListsAndKeys) {
  StandIns stand_ins(parse(R"({
    "one": {"value": 7},
    "failing": {"error": ["io", "磁盘坏了"]},
    "bad_kind": {"error": ["weird", "x"]},
    "empty": {"sleep_ms": 0},
    "series": [{"value": 1}, {"error": ["refused", "不行"]}, {"value": 3}],
    "keyed": {"by": {"a": [{"value": "a1"}, {"value": "a2"}], "*": {"value": "other"}}}
  })"));
  EXPECT_EQ(outcome(stand_ins.call("one", {})), "7");
  EXPECT_EQ(outcome(stand_ins.call("failing", {})), "io_error:磁盘坏了");
  EXPECT_EQ(outcome(stand_ins.call("bad_kind", {})), "internal_error:unknown error kind weird");
  // An entry with nothing but `sleep_ms` names no result, so it counts as unscripted, just like
  // the absent "missing" below.
  EXPECT_EQ(outcome(stand_ins.call("empty", {})), "neutral");
  EXPECT_EQ(outcome(stand_ins.call("missing", {})), "neutral");
  EXPECT_EQ(outcome(stand_ins.call("series", {})), "1");
  EXPECT_EQ(outcome(stand_ins.call("series", {})), "action_refused:不行");
  EXPECT_EQ(outcome(stand_ins.call("series", {})), "3");
  // The list has three items; the fourth call repeats the last one instead of wrapping round or
  // turning neutral.
  EXPECT_EQ(outcome(stand_ins.call("series", {})), "3");
  EXPECT_EQ(outcome(stand_ins.call("keyed", {}, "a")), R"("a1")");
  EXPECT_EQ(outcome(stand_ins.call("keyed", {}, "b")), R"("other")");
  // The "b" call in between was served by "*" and did not move the list under "a", so this second
  // "a" call gets the second item.
  EXPECT_EQ(outcome(stand_ins.call("keyed", {}, "a")), R"("a2")");

  // A changed member starts its list anew; null takes it away.
  stand_ins.set(parse(R"({"series": [{"value": 9}, {"value": 10}]})").as_object());
  EXPECT_EQ(outcome(stand_ins.call("series", {})), "9");
  stand_ins.set(parse(R"({"one": null})").as_object());
  EXPECT_EQ(outcome(stand_ins.call("one", {5})), "neutral");

  json::Array calls = stand_ins.take_calls();
  // Neutral calls are recorded too: five single ones, four of "series", three of "keyed", then one
  // more each of "series" and "one" after the changes make 14.
  ASSERT_EQ(calls.size(), 14u);
  EXPECT_EQ(dump(calls.back()), R"({"op": "one", "args": [5]})");
  EXPECT_TRUE(stand_ins.take_calls().empty());
}

TEST(StandIns, SleepThenPanic) {
  // `sleep_ms` combines with another behaviour: the call first waits, then throws the panic text
  // as a std::runtime_error.
  StandIns stand_ins(parse(R"({"boom": {"sleep_ms": 50, "panic": "炸了"}})"));
  auto begun = std::chrono::steady_clock::now();
  try {
    stand_ins.call("boom", {});
    FAIL() << "no panic";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "炸了");
  }
  // Measured around the whole call and set 5 ms below the scripted 50, which leaves room for timer
  // rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(45));
}

TEST(StandIns, FileReadAtEveryCallAndCallsAppended) {
  TempDir dir;
  auto script = dir.path() / "stand-ins.json";
  auto calls = dir.path() / "calls.jsonl";
  {
    std::ofstream(script) << R"({"seed": {"admin": true}, "op": {"value": 1}})";
  }
  StandIns stand_ins(script, calls);
  EXPECT_EQ(outcome(stand_ins.call("op", {"x"})), "1");
  {
    std::ofstream(script) << R"({"seed": {"admin": false}, "op": {"value": 2}})";
  }
  EXPECT_EQ(outcome(stand_ins.call("op", {})), "2");
  // The seed was taken at start and is kept.
  EXPECT_TRUE(stand_ins.seed_member("admin").truthy());
  // Unlike the rewritten file, a set() does reach the seed.
  stand_ins.set(parse(R"({"seed": {"engine": {"core_running": true}}})").as_object());
  EXPECT_TRUE(stand_ins.engine_member("core_running").truthy());

  std::ifstream in(calls);
  std::string line;
  std::vector<json::Value> lines;
  while (std::getline(in, line)) lines.push_back(parse(line));
  // One JSON line for each of the two calls; the set() in between adds none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(dump(*lines[0].get("op")), R"("op")");
  EXPECT_EQ(dump(*lines[0].get("args")), R"(["x"])");
  EXPECT_TRUE(lines[0].get("t")->is_double());
}

TEST(FakeBackend, KeepsItsSeedUpToDate) {
  // The two items of "start" make the first start fail and the second, an empty object, run its
  // neutral course.
  auto stand_ins = std::make_shared<StandIns>(parse(R"({
    "seed": {"engine": {"core_running": false, "system_proxy": ""}},
    "start": [{"error": ["refused", "端口占用"]}, {}]})"));
  FakeBackend engine(stand_ins);
  json::Value settings = parse(R"({"routes": []})");
  EXPECT_FALSE(engine.core_running());
  auto first = engine.start(settings);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "端口占用");
  // A refused start must leave no trace in the state: the core still counts as stopped and no
  // request is remembered.
  EXPECT_FALSE(engine.core_running());
  EXPECT_FALSE(engine.last_start_request().has_value());
  ASSERT_TRUE(engine.start(settings));
  EXPECT_TRUE(engine.core_running());
  EXPECT_EQ(dump(*engine.last_start_request()), R"({"routes": []})");
  EXPECT_TRUE(engine.controller_endpoint().has_value());

  ASSERT_TRUE(engine.apply_system_proxy(7890));
  // The port alone was passed; the fake reports it as a loopback address with that port.
  EXPECT_EQ(*engine.check_system_proxy(), "127.0.0.1:7890");
  ASSERT_TRUE(engine.apply_system_proxy(std::nullopt));
  ASSERT_TRUE(engine.restore_system_proxy());
  EXPECT_EQ(*engine.check_system_proxy(), "");
  ASSERT_TRUE(engine.stop());
  EXPECT_FALSE(engine.core_running());
  EXPECT_FALSE(engine.controller_endpoint().has_value());

  // Operations are recorded with their arguments; state questions are not.
  EXPECT_EQ(dump(stand_ins->take_calls()),
            R"([{"op": "start", "args": [{"routes": []}]}, {"op": "start", "args": [{"routes": []}]}, )"
            R"({"op": "apply_system_proxy", "args": [7890]}, {"op": "apply_system_proxy", "args": [null]}, )"
            R"({"op": "restore_system_proxy", "args": []}, {"op": "stop", "args": []}])");
}

TEST(NeutralCoreConfig, RenameKeepsItExitChangeDoesNot) {
  // Against `a`, `renamed` differs in the route name and in `_tarvel`, while `moved` points the
  // route at another exit. The first pair must compare equal, the second must not.
  json::Value a = parse(R"({"nodes": {"n1": {"server": "a", "_tarvel": {"x": 1}}}, "routes": [{"name": "A", "exit": "n1"}]})");
  json::Value renamed = parse(R"({"nodes": {"n1": {"server": "a", "_tarvel": {"x": 2}}}, "routes": [{"name": "B", "exit": "n1"}]})");
  json::Value moved = parse(R"({"nodes": {"n1": {"server": "a"}}, "routes": [{"name": "A", "exit": "n2"}]})");
  EXPECT_EQ(neutral_core_config(a), neutral_core_config(renamed));
  EXPECT_FALSE(neutral_core_config(a) == neutral_core_config(moved));
  // What is left for comparison: the route keeps its exit but loses its name, the node loses
  // `_tarvel`, and a proxy group is added that the settings do not hold.
  EXPECT_EQ(dump(neutral_core_config(a)),
            R"({"proxy-groups": [{"name": "tarvel-dns"}], "routes": [{"exit": "n1"}], "nodes": {"n1": {"server": "a"}}})");
}

TEST(CommitStandIn, SavesThroughTheStoreOrFailsCleanly) {
  TempDir dir;
  settings::ScopedDataDirOverride data(dir.path());
  // The first commit plays the I/O error; the empty second item lets the next one go through to
  // the real store.
  auto stand_ins = std::make_shared<StandIns>(parse(R"({"commit_settings": [{"error": ["io", "写不进去"]}, {}]})"));
  auto api = desktop_api_on_stand_ins(parse(R"({"nodes": {}, "routes": []})"), stand_ins);
  auto failed = api->commit_settings(parse(R"({"nodes": {}, "routes": [], "a": 1})"), false, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::io_error);
  // A failed commit neither counts as a revision nor creates the settings file.
  EXPECT_EQ(api->config_revision.load(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));

  auto reply = api->dispatch().commit_from_action(
      parse(R"({"nodes": {}, "routes": [], "smart_routing": {"default": "HK"}})"), "已保存", false);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(api->config_revision.load(), 1u);
  EXPECT_EQ(api->status_message, "已保存");
  // The stored document is not simply the one handed in: with an empty route list the default "HK"
  // comes back as an empty string.
  EXPECT_EQ(dump(*api->settings()->get("smart_routing")), R"({"default": ""})");
  std::ifstream saved(dir.path() / "settings.json");
  std::stringstream text;
  text << saved.rdbuf();
  EXPECT_NE(text.str().find("\"smart_routing\""), std::string::npos);
}

TEST(CommitStandIn, RunningCoreRulesAndCapture) {
  TempDir dir;
  settings::ScopedDataDirOverride data(dir.path());
  // The seed sets the scene for the rules below: a core that runs, no administrator rights, but
  // the means to relaunch with them.
  auto stand_ins = std::make_shared<StandIns>(
      parse(R"({"seed": {"engine": {"core_running": true}, "admin": false, "tun_service_state": "stopped",
                          "can_relaunch_elevated": true}})"));
  auto api = desktop_api_on_stand_ins(parse(R"({"nodes": {}, "routes": [{"name": "a"}]})"), stand_ins);
  auto refused = api->dispatch().commit_from_action(parse(R"({"nodes": {}, "routes": []})"), "x", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "运行中至少需要保留一条链路，请先停止再修改。");

  // The route stays, so the running-core rule is met, and switching on `app_capture` without
  // administrator rights is saved but answered with a request for elevation.
  auto elevation = api->dispatch().commit_from_action(
      parse(R"({"nodes": {}, "routes": [{"name": "a"}], "app_capture": true})"), "x", false);
  ASSERT_TRUE(elevation);
  EXPECT_EQ(dump(*elevation), R"({"elevation_required": true})");
  EXPECT_EQ(api->status_message, "应用接管已保存，需要以管理员身份重新启动后生效。");

  // With a core running the route-group check hands the document back.
  auto handed = api->dispatch().verify_route_groups(parse(R"({"nodes": {}, "routes": [{"name": "b"}]})"), "好");
  ASSERT_TRUE(handed);
  ASSERT_TRUE(handed->has_value());
  // Still 1 after three requests: the capture commit counted, the refused one and the route-group
  // check did not.
  EXPECT_EQ(api->config_revision.load(), 1u);
}

}  // namespace
}  // namespace tarvel::api
