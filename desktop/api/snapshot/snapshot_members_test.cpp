#include "desktop/api/snapshot/snapshot_members.h"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/snapshot/snapshot.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

struct Derived : ::testing::Test {
  double now = 100.0;
  double wall = 1'700'000'000.0;
  // Shared with the detached sampler threads, which may outlive a test.
  std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& sampler_starts = *starts;
  std::shared_ptr<StandIns> stand_ins =
      std::make_shared<StandIns>(parse(R"({"seed": {"engine": {"core_running": true}}})"));
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(stand_ins);
  std::shared_ptr<DesktopApi> api = [this] {
    StandInOptions options;
    options.clock = [this] { return now; };
    // Captures the counter by value instead of `this`, so a thread that finishes after the fixture
    // is gone touches nothing of it. It ends at once without a report and lowers `running`, which
    // leaves the one-second wait as the only thing holding back the next start.
    options.traffic_sampler = [starts = starts](std::shared_ptr<checks::TrafficState> state, checks::Clock,
                                                checks::ProcessProbe) {
      std::lock_guard lock(state->mutex);
      state->running = false;
      ++*starts;
    };
    options.wall_clock = [this] { return wall; };
    options.backend = backend;
    return desktop_api_on_stand_ins(parse(R"({"nodes": {}, "routes": []})"), stand_ins, std::move(options));
  }();
  std::vector<std::string> warnings;
  // Keeps warnings only, as target and text, so a test can assert that one was logged or that none
  // was.
  log::Sink previous = log::set_sink([this](const log::Record& record) {
    if (record.level == log::Level::Warning) warnings.push_back(record.target + ": " + record.message);
  });
  // The sink writes into this fixture, so the former one must be back before the members are
  // destroyed.
  ~Derived() override { log::set_sink(previous); }

  void set_running(bool running) { stand_ins->set_engine_member("core_running", running); }
};

TEST_F(Derived, TheExitAnswerIsFoldedOnlyWhileItIsCurrentFreshAndTheEntryHasNoAddress) {
  struct Case {
    const char* what;
    const char* entry;         // the route's stored entry, or "" for none
    std::uint64_t generation;  // the record's, against the current 3
    double answer_age;
    const char* answer_ip;
    bool running;
    const char* health;  // the route's entry in `health`, or "" for none
  };
  // `wall` is 1700000000, so an answer aged 1 s carries 1699999999.0, which is older than the
  // entry stamped 1700000000.5. The expected address is the same in each row; the second row's
  // answer differs from it and gives the mismatch. In that row `connection` changes its value but
  // keeps its place ahead of `extra`.
  const Case cases[] = {
      {"no entry yet", "", 3, 1, "203.0.113.9", true,
       R"({"latency": null, "checked_at": 1699999999.0, "expected": "203.0.113.9", "connection": "ok", )"
       R"("ip": "203.0.113.9", "exit": "match", "detail": "出口与预期一致", "exit_request_ms": 80})"},
      {"an entry without an address keeps its members between", R"({"connection": "failed", "latency": 40, "extra": 1})",
       3, 1, "203.0.113.8", true,
       R"({"latency": 40, "checked_at": 1699999999.0, "expected": "203.0.113.9", "connection": "ok", "extra": 1, )"
       R"("ip": "203.0.113.8", "exit": "mismatch", "detail": "出口与预期不一致，请检查链路配置", "exit_request_ms": 80})"},
      {"an older generation", "", 2, 1, "203.0.113.9", true, ""},
      {"an entry with its own address", R"({"ip": "198.51.100.1"})", 3, 1, "203.0.113.9", true,
       R"({"ip": "198.51.100.1"})"},
      {"an entry newer than the answer", R"({"checked_at": 1700000000.5})", 3, 1, "203.0.113.9", true,
       R"({"checked_at": 1700000000.5})"},
      {"an answer a minute old", "", 3, 60, "203.0.113.9", true, ""},
      {"the core stopped", "", 3, 1, "203.0.113.9", false, ""},
      {"an answer that cannot be judged", "", 3, 1, "not-an-ip", true, ""},
  };
  for (const auto& c : cases) {
    warnings.clear();
    api->route_generation = 3;
    {
      std::lock_guard lock(api->route_health_mutex);
      // `other` stands beside route A, the only one the record names, and must come through
      // untouched in each row.
      api->route_health = json::Object{{"other", json::Object{{"latency", 1}}}};
      if (*c.entry != '\0') api->route_health.push_back("A", parse(c.entry));
    }
    {
      std::lock_guard lock(api->pending_exit_record_mutex);
      api->pending_exit_record = PendingExitRecord{
          "A", "203.0.113.9",
          json::Object{{"ip", c.answer_ip}, {"checked_at", wall - c.answer_age}, {"request_ms", 80}}, c.generation};
    }
    // The current generation is 3 throughout, so the row whose record carries 2 is refused
    // although its answer is fresh.
    json::Value health = snapshot_health(*api, c.running, 3);
    const json::Value* entry = health.get("A");
    EXPECT_EQ(entry != nullptr ? dump(*entry) : "", c.health) << c.what;
    EXPECT_EQ(dump(*health.get("other")), R"({"latency": 1})") << c.what;
    // Only an answer that reaches the judge and fails there is logged. A stopped core, an old
    // answer or an older generation is refused silently.
    bool judged_badly = std::string_view(c.answer_ip) == "not-an-ip";
    EXPECT_EQ(warnings.size(), judged_badly ? 1u : 0u) << c.what;
    if (judged_badly && !warnings.empty()) {
      EXPECT_EQ(warnings[0], "tarvel.desktop: 无法整理总览出口：'not-an-ip' does not appear to be an IPv4 or IPv6 address");
    }
  }
  // The stored table is never changed by the fold.
  std::lock_guard lock(api->route_health_mutex);
  EXPECT_EQ(api->route_health.size(), 1u);
}

TEST_F(Derived, TheSamplerStartsAtMostOnceASecondAndItsReportIsShownBelowFourSeconds) {
  // The count rises under the state's lock, after the sampler has lowered its running flag.
  auto wait_for_starts = [this](int n) {
    // Waits about 2 s at least before giving up (1000 rounds of 2 ms) and returns the count as it
    // stands, so a sampler that never ran fails the comparison instead of hanging the test.
    for (int i = 0; i < 1000 && sampler_starts.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return sampler_starts.load();
  };
  json::Value request = parse(R"({"nodes": {}, "routes": [{"name": "A"}]})");
  // The first poll finds a new endpoint and no `last_spawn`, so it starts a sampler at once. There
  // is no report yet, hence the null.
  EXPECT_TRUE(poll_traffic(*api, request, true, 0).is_null());
  EXPECT_EQ(wait_for_starts(1), 1);
  // 0.999 s after the start at 100.0 is still too early; 101.0, exactly one second after it, is
  // the first moment allowed.
  now = 100.999;
  poll_traffic(*api, request, true, 0);
  EXPECT_EQ(wait_for_starts(1), 1);
  now = 101.0;
  poll_traffic(*api, request, true, 0);
  EXPECT_EQ(wait_for_starts(2), 2);
  {
    std::lock_guard lock(api->traffic_sampler->mutex);
    EXPECT_EQ(dump(json::Value(*api->traffic_sampler->routes)), R"([{"name": "A"}])");
    // Planted by hand, since the fake sampler writes no report. At 101.0 the sample is 3.75 s old,
    // so it is still shown.
    api->traffic_sampler->last_report = parse(R"({"sample_time": 97.25, "claude": {"x": 1}, "total": 5})");
    api->traffic_sampler->running = true;  // a sampler still at work: no new start
  }
  EXPECT_EQ(dump(poll_traffic(*api, request, true, 0)), R"({"sample_time": 97.25, "claude": {"x": 1}, "total": 5})");
  // A new route generation drops the per-route figures.
  EXPECT_EQ(dump(poll_traffic(*api, request, true, 1)), R"({"sample_time": 97.25, "total": 5})");
  now = 101.25;  // 4.0 s after the sample
  EXPECT_TRUE(poll_traffic(*api, request, true, 1).is_null());
  {
    std::lock_guard lock(api->traffic_sampler->mutex);
    // Only 0.75 s old at 101.25, so the null that follows comes from the stopped core and not from
    // the report's age.
    api->traffic_sampler->last_report = parse(R"({"sample_time": 100.5})");
  }
  // The core stopped: no endpoint, so the state is reset and nothing is started.
  set_running(false);
  EXPECT_TRUE(poll_traffic(*api, request, false, 1).is_null());
  std::lock_guard lock(api->traffic_sampler->mutex);
  EXPECT_FALSE(api->traffic_sampler->last_report.has_value());
  EXPECT_FALSE(api->traffic_sampler->endpoint.has_value());
  // The poll without an endpoint adds no start, so the count stays at the two earlier ones.
  EXPECT_EQ(sampler_starts.load(), 2);
}

TEST_F(Derived, FuseEventsByVariantAndAge) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    core::FuseEvent event;
    std::optional<double> report_at;
    const char* shown;
  };
  // Seen at 100.0, a report from 95.0 is 5 s old and within the limit. The unfinished startup's
  // `ended_at` of 0 is left out of the result. A NaN `started_at` becomes null while `began` still
  // gives 10 s, and a `began` of 101.0 lies ahead of the clock and gives 0.
  const Case cases[] = {
      {core::FuseNone{}, 95.0, R"({"state": "none"})"},
      {core::FuseUnknown{}, 95.0, R"({"state": "unknown"})"},
      {core::FuseStartup{92.5, 0, std::nullopt}, 95.0, R"({"state": "startup", "duration_secs": 7.5})"},
      {core::FuseStartup{92.5, 1700000000.25, 3.0}, 95.0,
       R"({"state": "startup", "ended_at": 1700000000.25, "duration_secs": 3.0})"},
      {core::FuseActive{nan, 90.0}, 95.0, R"({"state": "active", "started_at": null, "duration_secs": 10.0})"},
      {core::FuseActive{1700000000.0, 101.0}, 95.0,
       R"({"state": "active", "started_at": 1700000000.0, "duration_secs": 0.0})"},
      {core::FuseRecovered{1.5, 2.5, 1.0}, std::nullopt,
       R"({"state": "recovered", "started_at": 1.5, "ended_at": 2.5, "duration_secs": 1.0})"},
      {core::FuseActive{1.0, 90.0}, 80.0, R"({"state": "unknown"})"},  // the report is 20 s old
  };
  for (const auto& c : cases) EXPECT_EQ(dump(fuse_event_value(c.event, c.report_at, now)), c.shown);
}

TEST_F(Derived, ClaudeConnectionsNeedARunningCoreAReportAndAMonitorNotStopping) {
  auto monitor = std::make_shared<core::ClaudeMonitorState>();
  EXPECT_TRUE(snapshot_claude_connections(*api, true, nullptr).is_null());
  EXPECT_TRUE(snapshot_claude_connections(*api, true, monitor).is_null());  // no report yet
  {
    std::lock_guard lock(monitor->report_mutex);
    // The report brings a `fuse_event` of its own, placed first, to show that the monitor's event
    // replaces the value and keeps its position.
    monitor->report = parse(R"({"fuse_event": 1, "clients": []})");
    monitor->report_at = 99.0;
    monitor->fuse_event = core::FuseNone{};
  }
  EXPECT_EQ(dump(snapshot_claude_connections(*api, true, monitor)), R"({"fuse_event": {"state": "none"}, "clients": []})");
  EXPECT_TRUE(snapshot_claude_connections(*api, false, monitor).is_null());
  // The report is still stored and the core still counts as running; the stop signal alone hides
  // it.
  sync::stop_signal(monitor->stop);
  EXPECT_TRUE(snapshot_claude_connections(*api, true, monitor).is_null());
}

TEST_F(Derived, DnsGuardBrowserReportAndSmartPort) {
  EXPECT_EQ(dump(snapshot_dns_guard(*api, parse(R"({"dns_guard": 1})"))), R"({"enabled": true, "error": ""})");
  {
    std::lock_guard lock(api->dns_guard_state_mutex);
    // `group` is lifted out of the details, and the infinite `applied_at` must come out as null.
    api->dns_guard_state = imports::DnsGuardState{"Clash Verge", parse(R"({"group": ["a"]})"),
                                                     std::numeric_limits<double>::infinity(), std::nullopt,
                                                     std::nullopt, std::nullopt};
  }
  {
    std::lock_guard lock(api->dns_guard_error_mutex);
    api->dns_guard_error = "坏了";
  }
  // Settings without the key switch `enabled` off, while the error and the repair are still
  // listed.
  EXPECT_EQ(dump(snapshot_dns_guard(*api, parse("{}"))),
            R"({"enabled": false, "error": "坏了", "client": "Clash Verge", "group": ["a"], "applied_at": null})");

  EXPECT_TRUE(snapshot_browser_report(*api, 4).is_null());  // no check ran
  {
    std::lock_guard lock(api->browser_check_context.generation_mutex);
    api->browser_check_context.generation = 3;
  }
  EXPECT_TRUE(snapshot_browser_report(*api, 4).is_null());  // made before the route restarted
  EXPECT_TRUE(snapshot_browser_report(*api, 3).is_null());  // stamped, but no check opened
  {
    std::lock_guard lock(api->browser_check_context.shared->mutex);
    // An opening without a report gives the waiting status, followed by the opening's own members.
    api->browser_check_context.shared->opening = json::Object{{"opened_at", 1.5}, {"expected", "1.2.3.4"}, {"via", "R"}};
  }
  EXPECT_EQ(dump(snapshot_browser_report(*api, 3)),
            R"({"status": "waiting", "opened_at": 1.5, "expected": "1.2.3.4", "via": "R"})");
  {
    std::lock_guard lock(api->browser_check_context.shared->mutex);
    // The opening is still in place, so this also shows that a finished report takes precedence
    // over it.
    api->browser_check_context.shared->report = parse(R"({"status": "done", "via": "R"})");
  }
  EXPECT_EQ(dump(snapshot_browser_report(*api, 3)), R"({"status": "done", "via": "R"})");
  EXPECT_TRUE(snapshot_browser_report(*api, 4).is_null());  // a later route generation hides the report

  struct Case {
    const char* request;
    bool running;
    const char* port;
  };
  // The stored port is not converted: a string stays a string, and an explicit null is not
  // replaced by the default. A `smart_routing` that is a list instead of an object counts as off.
  const Case cases[] = {
      {R"({"smart_routing": {"enabled": true}})", true, "7900"},
      {R"({"smart_routing": {"enabled": 1, "port": "7911"}})", true, R"("7911")"},
      {R"({"smart_routing": {"enabled": true, "port": null}})", true, "null"},
      {R"({"smart_routing": {"enabled": 0, "port": 7911}})", true, "null"},
      {R"({"smart_routing": {"enabled": ""}})", true, "null"},
      {R"({"smart_routing": {"enabled": true}})", false, "null"},
      {R"({"smart_routing": [true]})", true, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(smart_routing_entry(parse(c.request), c.running)), c.port) << c.request;
}

TEST_F(Derived, TheChromeRegionBelongsToTheSystemProxyRoutesCurrentEndpoint) {
  json::Value settings = parse(R"({"routes": [{"name": "A", "port": 7901}, {"name": "B", "port": 7902}],
                                   "system_proxy_route": "B"})");
  // Plants a finished check of route B. Port and generation vary between calls; the route name and
  // the controller endpoint stay the same.
  auto follow = [&](std::uint16_t port, std::uint64_t generation) {
    std::lock_guard lock(api->chrome.follow_mutex);
    api->chrome.follow = browser::ChromeFollowState{
        settings::RouteEndpoint{"B", core::ControllerEndpoint{"stand-in", std::uint16_t{9090}}, generation, port},
        parse(R"({"country": "US"})")};
  };
  // B is the system-proxy route and 7902 is its port in the settings, so name, port and generation
  // all agree and the result is shown.
  follow(7902, 5);
  EXPECT_EQ(dump(snapshot_chrome_region(*api, true, std::nullopt, settings, 5)), R"({"country": "US"})");
  // One generation later the same check no longer counts, though name and port still agree.
  EXPECT_TRUE(snapshot_chrome_region(*api, true, std::nullopt, settings, 6).is_null());
  EXPECT_TRUE(snapshot_chrome_region(*api, false, std::nullopt, settings, 5).is_null());
  // The start request, when there is one, names the route.
  EXPECT_TRUE(snapshot_chrome_region(*api, true, parse(R"({"routes": [{"name": "B", "port": 7903}]})"), settings, 5)
                  .is_null());
  follow(7901, 5);  // checked on another port of the same route
  EXPECT_TRUE(snapshot_chrome_region(*api, true, std::nullopt, settings, 5).is_null());
}

// The sampler's Claude part belongs to the configuration: a new configuration revision
// drops it, while a new round of route health (a new route generation) keeps it.
// The Claude figures belong to the started routes: a new route generation or other started
// routes drop them, a settings save alone (a new configuration revision) does not.
TEST_F(Derived, TheSnapshotDropsTheClaudeTrafficOnANewRouteGenerationOrOtherStartedRoutes) {
  // Goes through the whole snapshot, so the route generation and the started routes come from the
  // api and its backend instead of from the test's arguments.
  auto traffic = [this] {
    json::Value document = snapshot(*api, json::Array{json::Value::u64(0), json::Value::u64(0), json::Value::u64(0)});
    return dump(*document.get("traffic"));
  };
  auto report = [this] {
    std::lock_guard lock(api->traffic_sampler->mutex);
    // 0.5 s old at 100.0, so a part that goes missing is not missing because of age.
    api->traffic_sampler->last_report = parse(R"({"sample_time": 99.5, "claude": {"x": 1}})");
    // With `running` raised, a poll starts no sampler that could disturb the planted report.
    api->traffic_sampler->running = true;
  };
  stand_ins->set_engine_member("last_start_request", parse(R"({"nodes": {}, "routes": [{"name": "A"}]})"));
  traffic();  // takes the started routes and the route generation
  {
    std::lock_guard lock(api->traffic_sampler->mutex);
    EXPECT_EQ(dump(json::Value(*api->traffic_sampler->routes)), R"([{"name": "A"}])");
  }
  // Planted only after the first poll, because that poll takes over the endpoint and would have
  // cleared an earlier report.
  report();
  api->config_revision = 1;
  EXPECT_EQ(traffic(), R"({"sample_time": 99.5, "claude": {"x": 1}})");
  api->route_generation = 7;
  EXPECT_EQ(traffic(), R"({"sample_time": 99.5})");
  // The previous poll removed the Claude part from the stored report itself, so it must be put
  // back before the next change can be tested.
  report();
  // The generation stays at 7; a different route list is enough by itself to drop the part.
  stand_ins->set_engine_member("last_start_request", parse(R"({"nodes": {}, "routes": [{"name": "B"}]})"));
  EXPECT_EQ(traffic(), R"({"sample_time": 99.5})");
}

TEST_F(Derived, TheSnapshotCopiesTheRouteRuntimesMaps) {
  auto exit_guard = std::make_shared<core::ExitMonitorState>();
  // B is given first and A is expected first, so the order written is by name; the negative time
  // passes through unchanged.
  exit_guard->checked_at = {{"B", 1700000000}, {"A", -5}};
  exit_guard->statuses = {{"A", "ok"}};
  backend->set_monitor_states(exit_guard, nullptr);
  stand_ins->set_engine_member("route_picks", parse(R"({"A": {"current": "n1"}})"));
  json::Value document = snapshot(*api, json::Array{json::Value::u64(0), json::Value::u64(0), json::Value::u64(0)});
  EXPECT_EQ(dump(*document.get("exit_guard_checked_at")), R"({"A": -5, "B": 1700000000})");
  EXPECT_EQ(dump(*document.get("exit_guard_states")), R"({"A": "ok"})");
  EXPECT_EQ(dump(*document.get("route_picks")), R"({"A": {"current": "n1"}})");
  set_running(false);
  document = snapshot(*api, json::Array{json::Value::u64(0), json::Value::u64(0), json::Value::u64(0)});
  EXPECT_TRUE(document.get("route_picks")->is_null());
}

}  // namespace
}  // namespace tarvel::api
