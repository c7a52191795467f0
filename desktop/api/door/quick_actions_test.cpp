#include "desktop/api/door/quick_actions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/crypto/test_support.h"
#include "common/sync/thread_refusal_test_support.h"
#include "desktop/api/checks/exit_stability_start.h"
#include "desktop/api/routes/route_actions.h"
#include "desktop/api/checks/trace_queries.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/door/dispatch.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/checks/exit_stability.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;
using namespace std::chrono_literals;

struct Harness {
  crypto::testing::TempDir dir;
  settings::ScopedDataDirOverride data{dir.path()};
  std::shared_ptr<StandIns> stand_ins;
  std::shared_ptr<DesktopApi> api;

  Harness(std::string_view script, std::string_view settings) {
    stand_ins = std::make_shared<StandIns>(parse(script));
    api = desktop_api_on_stand_ins(parse(settings), stand_ins);
  }
};

TEST(QuickActions, MonitorTakesTheTruthOfEnabled) {
  struct Case {
    json::Value enabled;
    bool stored;
  };
  const Case cases[] = {{std::nan(""), true}, {-0.0, false}, {json::Value::i64(-1), true}, {"", false},
                        {json::Object{}, false}, {json::Object{{"a", 0}}, true}, {false, false}};
  for (const Case& c : cases) {
    Harness harness("{}", R"({"nodes": {}, "routes": []})");
    json::Value reply = dispatch_action(*harness.api, "monitor", json::Object{{"enabled", c.enabled}});
    EXPECT_EQ(dump(reply), R"({"ok": true, "value": null})");
    const json::Value* stored = harness.api->current_settings()->get("monitor_enabled");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*stored, json::Value(c.stored)) << dump(c.enabled);
  }
}

TEST(QuickActions, ExitStabilityRefusesStartsOnceTheQuitBegan) {
  Harness harness("{}", R"({"nodes": {"a": {"type": "socks5", "server": "127.0.0.1", "port": 1080}}, "routes": []})");
  checks::stop_exit_stability_for_quit(*harness.api->exit_stability);
  std::uint64_t revision = harness.api->exit_stability->revision;
  EXPECT_EQ(dump(dispatch_action(*harness.api, "start_exit_stability", json::Object{{"source", ""}})),
            R"({"ok": false, "error": "请等待当前出口检测结束。"})");
  EXPECT_EQ(harness.api->exit_stability->revision, revision);
}

// A worker the system will not start puts the run back to inactive and answers the system's
// reason as an I/O error.
TEST(QuickActions, AnExitStabilityWorkerTheSystemRefusesIsItsError) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer ends a forked child that starts a thread";
#endif
  Harness harness("{}", R"({"nodes": {"a": {"type": "socks5", "server": "127.0.0.1", "port": 1080}}, "routes": []})");
  checks::ExitStabilityJob& state = *harness.api->exit_stability;
  const std::uint64_t before = state.revision;
  std::string got = sync::testing::in_child_refusing_threads([&] {
    auto started = start_exit_stability(*harness.api, json::Object{{"source", ""}});
    if (started) return std::string("started");
    std::lock_guard lock(state.mutex);
    std::lock_guard worker(state.worker_mutex);
    return fmt::format("{}: {} | active {} | worker {} | revisions {}", settings::error_code(started.error()),
                       started.error().message, dump(*state.document.get("active")),
                       state.worker_running ? "running" : "ended", state.revision - before);
  });
  EXPECT_EQ(got, fmt::format("io_error: {} | active false | worker ended | revisions 2", std::strerror(EAGAIN)));
}

// The latency test beside the job measures the job's own nodes, not every node of the settings.
TEST(QuickActions, ExitStabilityStartsTheLatencyTestWithTheJobsNodes) {
  Harness harness("{}", R"({"nodes": {"a": {"type": "socks5", "server": "127.0.0.1", "port": 1080},
                                       "b": {"type": "socks5", "server": "127.0.0.1", "port": 1081}},
                            "subscriptions": [{"id": "s", "nodes": {"A": "a"}}], "routes": []})");
  harness.stand_ins->take_calls();
  EXPECT_EQ(dump(dispatch_action(*harness.api, "start_exit_stability", json::Object{{"source", "s"}})),
            R"({"ok": true, "value": null})");
  std::vector<std::string> tests;
  for (const json::Value& call : harness.stand_ins->take_calls()) {
    if (call.get("op")->as_string() == "start_node_tests") tests.push_back(dump(*call.get("args")));
  }
  EXPECT_EQ(tests, std::vector<std::string>{R"([{"a": {"type": "socks5", "server": "127.0.0.1", "port": 1080}}, ["a"]])"});
}

// The worker flag keeps a second start out while the first worker still runs, even after
// its document says inactive; once the worker ended a new start goes ahead.
TEST(QuickActions, ExitStabilityWaitsForTheRunningWorker) {
  Harness harness(R"({"run_exit_stability": {"sleep_ms": 300}})",
                  R"({"nodes": {"a": {"type": "socks5", "server": "127.0.0.1", "port": 1080}}, "routes": []})");
  json::Value source = json::Object{{"source", ""}};
  EXPECT_EQ(dump(dispatch_action(*harness.api, "start_exit_stability", source)), R"({"ok": true, "value": null})");
  {
    std::lock_guard lock(harness.api->exit_stability->mutex);
    harness.api->exit_stability->document.as_object().set("active", false);
  }
  EXPECT_EQ(dump(dispatch_action(*harness.api, "start_exit_stability", source)),
            R"({"ok": false, "error": "请等待当前出口检测结束。"})");
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(harness.api->exit_stability->worker_mutex);
      if (!harness.api->exit_stability->worker_running) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(harness.api->exit_stability->mutex);
    harness.api->exit_stability->document.as_object().set("active", false);
  }
  EXPECT_EQ(dump(dispatch_action(*harness.api, "start_exit_stability", source)), R"({"ok": true, "value": null})");
  std::uint64_t revision;
  {
    std::lock_guard lock(harness.api->exit_stability->mutex);
    revision = harness.api->exit_stability->revision;
  }
  EXPECT_EQ(revision, 2u);
}

// Removing a subscription answers null even when the commit asks for elevation, which the
// binding removal passes on.
TEST(QuickActions, SubscriptionRemovalKeepsTheElevationReplyToItself) {
  Harness harness(R"({"seed": {"engine": {"core_running": true}, "admin": false, "can_relaunch_elevated": true}})",
                  R"({"nodes": {}, "routes": [{"name": "r", "port": 7901}], "app_capture": true,
                      "subscriptions": [{"id": "s"}, {"id": "t"}], "bindings": []})");
  EXPECT_EQ(dump(dispatch_action(*harness.api, "delete_binding", json::Object{})),
            R"({"ok": true, "value": {"elevation_required": true}})");
  EXPECT_EQ(dump(dispatch_action(*harness.api, "remove_subscription", json::Object{{"id", "s"}})),
            R"({"ok": true, "value": null})");
  EXPECT_EQ(dump(*harness.api->current_settings()->get("subscriptions")), R"([{"id": "t"}])");
}

// What the other program's controller gave under the consent goes when it is withdrawn, and
// stays while it is given.
TEST(QuickActions, WithdrawingTheProxyAccessDropsWhatWasReadUnderIt) {
  for (bool enabled : {false, true}) {
    Harness harness(R"({"seed": {"proxy_live": {"client": "Clash Verge"}, "proxy_config": {"a": {"password": "p"}},
                                 "route_probe_results": [{"domain": "a.test"}]}})",
                    R"({"nodes": {}, "routes": [], "proxy_controller_access": true})");
    DesktopApi& api = *harness.api;
    auto reply = set_proxy_access(api, json::Object{{"enabled", enabled}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->is_null());
    EXPECT_EQ(api.network_trace_cache.has_value(), enabled);
    EXPECT_EQ(api.proxy_config.has_value(), enabled);
    EXPECT_EQ(api.route_probe_results.is_null(), !enabled);
  }
}

// A route probe that was running while the consent was withdrawn keeps its results out of
// the slot the withdrawal emptied; one that saw no withdrawal stores them.
TEST(QuickActions, ARouteProbeAcrossAWithdrawalKeepsItsResultsToItself) {
  for (bool withdrawn : {true, false}) {
    Harness harness(R"({"seed": {"proxy_live": {"client": "Clash Verge"}, "route_probe_results": [{"domain": "a.test"}]},
                        "probe_route_for_domain": {"value": {"results": [{"domain": "b.test"}]}}})",
                    R"({"nodes": {}, "routes": [], "proxy_controller_access": true})");
    DesktopApi& api = *harness.api;
    std::mutex mutex;
    std::condition_variable changed;
    bool probing = false, released = false;
    harness.stand_ins->set_listener([&](std::string_view op, const json::Array&) {
      if (op != "probe_route_for_domain") return;
      std::unique_lock lock(mutex);
      probing = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    });
    std::expected<json::Value, settings::AppError> probed;
    std::thread probe([&] {
      probed = route_probe(api, parse(R"({"domains": ["b.test"], "direct_ip": "", "proxy_ip": ""})"));
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return probing; });
    }
    ASSERT_TRUE(set_proxy_access(api, json::Object{{"enabled", !withdrawn}}));
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    probe.join();
    harness.stand_ins->set_listener(nullptr);
    ASSERT_TRUE(probed) << probed.error().message;
    std::lock_guard lock(api.route_probe_results_mutex);
    EXPECT_EQ(dump(api.route_probe_results), withdrawn ? "null" : R"([{"domain": "b.test"}])") << withdrawn;
  }
}

}  // namespace
}  // namespace tarvel::api
