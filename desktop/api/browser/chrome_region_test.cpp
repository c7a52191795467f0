#include "desktop/api/browser/chrome_region.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/crypto/test_support.h"
#include "common/sys/outside_endpoints.h"
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/snapshot/snapshot.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/checks/transport/scripted_transport.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using checks::ProbeError;
using checks::VariationsAnswer;
using checks::testing::reply;
using settings::test::dump;
using settings::test::parse;

constexpr std::string_view kSettings =
    R"({"nodes": {}, "routes": [{"name": "r1", "port": 7890}], "system_proxy_route": "r1", "chrome_region_auto": true})";

// A running route r1 over the stand-ins and the real follow state, the check services
// scripted, no Chrome installed.
struct ChromeRegion : ::testing::Test {
  crypto::testing::TempDir dir;
  settings::ScopedDataDirOverride data{dir.path()};
  // Owned by the clocks the application reads, since a snapshot's traffic sampler thread
  // may read them after the test has ended.
  struct Clocks {
    double now = 50.0;
    double wall = 1'700'000'000.0;
  };
  std::shared_ptr<Clocks> clocks = std::make_shared<Clocks>();
  double& now = clocks->now;
  double& wall = clocks->wall;
  std::shared_ptr<checks::testing::ScriptedTransport> transport = std::make_shared<checks::testing::ScriptedTransport>();
  checks::ScopedCheckTransport scoped{transport};
  std::vector<std::string> recorded;
  std::mutex recorded_mutex;
  settings::ExceptionHook previous_hook;

  std::shared_ptr<StandIns> stand_ins;
  std::shared_ptr<DesktopApi> api;

  ChromeRegion() {
    const std::string file = (dir.path() / "endpoints.json").string();
    std::ofstream(file) << R"({"chrome_folders": [], "dpkg_info": ")" << dir.path().string() << "\"}";
    ::setenv("TARVEL_TEST_ENDPOINTS", file.c_str(), 1);
    previous_hook = settings::install_exception_hook([this](std::string_view source, std::string_view reason) {
      std::lock_guard lock(recorded_mutex);
      recorded.push_back(fmt::format("{} {}", source, reason));
    });
    exit_is("8.8.8.8", "US");
    make(R"({"seed": {"engine": {"core_running": true, "system_proxy": "127.0.0.1:7890"}}})");
  }
  ~ChromeRegion() override {
    settings::install_exception_hook(std::move(previous_hook));
    ::unsetenv("TARVEL_TEST_ENDPOINTS");
  }

  void make(std::string_view script, std::string_view settings = kSettings) {
    stand_ins = std::make_shared<StandIns>(parse(script));
    StandInOptions options;
    options.clock = [clocks = clocks] { return clocks->now; };
    options.wall_clock = [clocks = clocks] { return clocks->wall; };
    options.real_commit = true;
    options.real_slots = {"chrome_follow_state"};
    api = desktop_api_on_stand_ins(parse(settings), stand_ins, std::move(options));
  }
  void exit_is(const std::string& ip, const std::string& country) {
    transport->script(sys::check_host("cdn_trace"), "/cdn-cgi/trace", {reply(200, fmt::format("ip={}\nloc={}\n", ip, country))});
  }
  void chrome_says(std::vector<std::expected<VariationsAnswer, ProbeError>> answers) {
    transport->script_variations(std::move(answers));
  }
  std::vector<std::string> take_recorded() {
    std::lock_guard lock(recorded_mutex);
    return std::exchange(recorded, {});
  }
  std::optional<browser::RegionCheckMark> chrome_follow_record() {
    std::lock_guard lock(api->chrome.chrome_follow_record_mutex);
    return api->chrome.chrome_follow_record;
  }
};

TEST_F(ChromeRegion, TheVariationsAnswerBecomesTheChromeCountryOrAnError) {
  struct Case {
    std::expected<VariationsAnswer, ProbeError> answer;
    std::string chrome_country;
    std::string errors;
    std::vector<std::string> recorded;
  };
  const Case cases[] = {
      {VariationsAnswer{200, "DE"}, "DE", "{}", {"check.chrome_region region_mismatch"}},
      {VariationsAnswer{200, "us"}, "US", "{}", {}},
      {VariationsAnswer{403, "US"}, "", R"({"chrome": "HTTP 403"})", {"check.chrome_region inconclusive"}},
      {VariationsAnswer{200, std::nullopt}, "", R"({"chrome": "未返回有效地区码"})", {"check.chrome_region inconclusive"}},
      {std::unexpected(ProbeError::reset("reset")), "", R"({"chrome": "无法通过该链路连接 Google"})",
       {"check.chrome_region inconclusive"}},
      {std::unexpected(ProbeError::timeout()), "", R"({"chrome": "无法通过该链路连接 Google"})",
       {"check.chrome_region inconclusive"}},
  };
  for (const Case& c : cases) {
    chrome_says({c.answer});
    auto result = check_chrome_region(*api, json::Object{}, std::nullopt);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->get("chrome_country")->as_string(), c.chrome_country);
    EXPECT_EQ(dump(*result->get("errors")), c.errors);
    EXPECT_EQ(take_recorded(), c.recorded) << c.chrome_country;
    EXPECT_EQ(result->get("expires_at")->as_double(), wall + 1200);
    EXPECT_EQ(dump(*result->get("route")), "\"r1\"");
  }
}

TEST_F(ChromeRegion, AScheduledCheckGivesWayAndAnswersNullForAnotherEndpointOrWithAutomaticChecksOff) {
  chrome_says({VariationsAnswer{200, "DE"}});
  auto endpoint = current_route_endpoint(*api);
  ASSERT_TRUE(endpoint);
  settings::RouteEndpoint other = *endpoint;
  other.generation += 1;
  auto result = check_chrome_region(*api, json::Value(), other);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_null());
  {
    std::lock_guard lock(api->chrome.region_checking_mutex);
    api->chrome.region_checking = true;
  }
  result = check_chrome_region(*api, json::Value(), *endpoint);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_null());
  {
    std::lock_guard lock(api->chrome.region_checking_mutex);
    EXPECT_TRUE(api->chrome.region_checking) << "the running check's flag is left alone";
    api->chrome.region_checking = false;
  }
  EXPECT_EQ(transport->variations_asked, 0);

  result = check_chrome_region(*api, json::Value(), *endpoint);
  ASSERT_TRUE(result);
  EXPECT_EQ(dump(*result->get("chrome_country")), "\"DE\"");

  make(R"({"seed": {"engine": {"core_running": true}}})",
       R"({"nodes": {}, "routes": [{"name": "r1", "port": 7890}], "chrome_region_auto": false})");
  endpoint = current_route_endpoint(*api);
  ASSERT_TRUE(endpoint);
  result = check_chrome_region(*api, json::Value(), *endpoint);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_null());
  EXPECT_EQ(transport->variations_asked, 1);
  result = check_chrome_region(*api, json::Object{}, std::nullopt);
  EXPECT_TRUE(result && result->is_object()) << "a manual check still runs";
}

TEST_F(ChromeRegion, TheWatchdogMarksAnEndpointAgainAfter900MonotonicSecondsOrWhenItChanges) {
  const double first_at = wall;
  start_scheduled_chrome_region_check(*api);
  auto first = chrome_follow_record();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->started_at, first_at) << "seconds since 1970, not the application's clock";
  EXPECT_EQ(first->target.name, "r1");
  // The mark ages on the application's monotonic clock: a wall clock stepped back an hour
  // (or forward) neither holds nor hastens the recheck.
  wall -= 3600;
  now += 899;
  start_scheduled_chrome_region_check(*api);
  EXPECT_EQ(chrome_follow_record()->started_at, first_at);
  wall += 7200;
  start_scheduled_chrome_region_check(*api);
  EXPECT_EQ(chrome_follow_record()->started_at, first_at);
  now += 1;
  start_scheduled_chrome_region_check(*api);
  EXPECT_EQ(chrome_follow_record()->started_at, first_at + 3600);
  api->reset_route_health();
  start_scheduled_chrome_region_check(*api);
  EXPECT_EQ(chrome_follow_record()->started_at, first_at + 3600) << "same time, new endpoint";
  EXPECT_EQ(chrome_follow_record()->target.generation, first->target.generation + 1);

  // Switching automatic checks on clears the mark; while a check runs nothing is marked.
  ASSERT_TRUE(ActionHandlers().set_chrome_region_auto(*api, parse(R"({"enabled": true})")));
  EXPECT_FALSE(chrome_follow_record());
  {
    std::lock_guard lock(api->chrome.region_checking_mutex);
    api->chrome.region_checking = true;
  }
  start_scheduled_chrome_region_check(*api);
  EXPECT_FALSE(chrome_follow_record());
  {
    std::lock_guard lock(api->chrome.region_checking_mutex);
    api->chrome.region_checking = false;
  }
  ASSERT_TRUE(ActionHandlers().set_chrome_region_auto(*api, parse(R"({"enabled": false})")));
  EXPECT_EQ(dump(*api->settings()->get("chrome_region_auto")), "false");
  start_scheduled_chrome_region_check(*api);
  EXPECT_FALSE(chrome_follow_record()) << "off: nothing scheduled";
}

TEST_F(ChromeRegion, TheWatchdogDecidesUnderTheApplicationStateLock) {
  // A check that starts while another thread holds the application-state lock is seen by a
  // watchdog run that waited for the lock: no second check is marked for it.
  std::optional<std::thread> watchdog;
  {
    std::lock_guard held(api->app_state_lock);
    watchdog.emplace([this] { start_scheduled_chrome_region_check(*api); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(api->chrome.region_checking_mutex);
    api->chrome.region_checking = true;
  }
  watchdog->join();
  EXPECT_FALSE(chrome_follow_record());
  std::lock_guard lock(api->chrome.region_checking_mutex);
  api->chrome.region_checking = false;
}

TEST_F(ChromeRegion, NoIconStepWithoutAChromeOrWhenTheUserOptedOut) {
  chrome_says({VariationsAnswer{200, "DE"}});
  {
    std::lock_guard lock(api->chrome.shortcut_mutex);
    api->chrome.shortcut = parse(R"({"bound": true})");
  }
  auto result = check_chrome_region(*api, json::Object{}, std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->get("launch_country") || result->get("follow_error")) << dump(*result);

  make(R"({"seed": {"engine": {"core_running": true}}, "retry_pending_chrome_shortcut": {"error": ["refused", "x"]}})",
       R"({"nodes": {}, "routes": [{"name": "r1", "port": 7890}], "chrome_shortcut_opt_out": true})");
  result = check_chrome_region(*api, json::Object{}, std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->get("launch_country") || result->get("follow_error")) << dump(*result);
}

TEST_F(ChromeRegion, TheIconStepAddsALaunchCountryOnlyForABoundUnchangedIconElseItsFailure) {
  const std::string record = fmt::format(
      R"({{"path": "/x/Chrome.desktop", "source": "/x/Chrome.desktop", "name": "Chrome", "chrome_exe": "/x/chrome",
          "working_dir": "/x", "original": "", "bound_hash": "{}", "created": false, "chrome_args": []}})",
      std::string(64, 'a'));
  struct Case {
    std::string record;
    std::string_view script;  // beside the running engine
    std::string_view icon;    // the icon's summary
    bool opted_out;
    std::string members;  // `follow_error` or `launch_country`, as found
  };
  const Case cases[] = {
      {"{}", "{}", R"({"bound": true})", false, "follow_error"},
      {record, R"({"retry_pending_chrome_shortcut": {"error": ["refused", "图标刷新失败"]}})", R"({"bound": true})", false,
       "follow_error 图标刷新失败"},
      {record, "{}", R"({"bound": true})", false, "launch_country US"},
      {record, "{}", R"({"bound": true, "changed": true})", false, ""},
      {record, "{}", R"({"bound": false})", false, ""},
      {record, R"({"retry_pending_chrome_shortcut": {"error": ["refused", "图标刷新失败"]}})", R"({"bound": true})", true,
       ""},
  };
  for (const Case& c : cases) {
    json::Value script = parse(c.script);
    script.as_object().set("seed", parse(R"({"engine": {"core_running": true}})"));
    json::Value settings = parse(kSettings);
    settings.as_object().set("chrome_shortcut_opt_out", c.opted_out);
    make(dump(script), dump(settings));
    std::ofstream(dir.path() / "chrome-shortcut.json") << c.record;
    {
      std::lock_guard lock(api->chrome.shortcut_mutex);
      api->chrome.shortcut = parse(c.icon);
    }
    chrome_says({VariationsAnswer{200, "DE"}});
    auto result = check_chrome_region(*api, json::Object{}, std::nullopt);
    ASSERT_TRUE(result);
    std::string members;
    if (const json::Value* failed = result->get("follow_error")) {
      members = c.record == "{}" ? "follow_error" : fmt::format("follow_error {}", failed->as_string());
      EXPECT_FALSE(failed->as_string().empty());
    }
    if (const json::Value* country = result->get("launch_country")) {
      members += fmt::format("launch_country {}", country->as_string());
    }
    EXPECT_EQ(members, c.members) << c.record << " " << c.script << " " << c.icon;
  }
}

// The restart after a check that found exit US and Chrome DE, judged on its re-check.
TEST_F(ChromeRegion, TheRestartStopsWhereTheReCheckSaysSo) {
  struct Case {
    std::string_view script;  // the stand-ins beside the running engine
    std::vector<std::expected<VariationsAnswer, ProbeError>> variations;
    std::string second_ip;
    std::string answer;
  };
  const Case cases[] = {
      {R"({})", {VariationsAnswer{200, "DE"}}, "8.8.4.4",
       "refused 出口 IP、地区已变化或未能复核，请查看最新检测结果。"},
      {R"({"chrome_session_country": {"value": {"state_code": 0, "country": "US"}}})", {VariationsAnswer{200, "DE"}},
       "8.8.8.8", R"(ok {"detail": "当前 Chrome 已按出口地区启动。"})"},
      {R"({})", {VariationsAnswer{200, "DE"}, VariationsAnswer{200, "US"}}, "8.8.8.8",
       R"(ok {"detail": "复核时两个地区已一致，可以正常打开 Chrome。"})"},
      // A session on another override goes ahead although both countries agree.
      {R"({"chrome_session_country": {"value": {"state_code": 0, "country": "DE"}}})", {VariationsAnswer{200, "US"}},
       "8.8.8.8", "refused 未找到本机安装的 Google Chrome。"},
      {R"({})", {VariationsAnswer{200, "US"}}, "8.8.8.8", "refused 两个地区已一致，可以正常打开 Chrome。"},
  };
  for (const Case& c : cases) {
    json::Value script = parse(c.script);
    script.as_object().set("seed", parse(R"({"engine": {"core_running": true, "captures_all": true}})"));
    make(dump(script));
    transport = std::make_shared<checks::testing::ScriptedTransport>();
    checks::ScopedCheckTransport here{transport};
    exit_is("8.8.8.8", "US");
    chrome_says(c.variations);
    auto checked = check_chrome_region(*api, json::Object{}, std::nullopt);
    ASSERT_TRUE(checked);
    exit_is(c.second_ip, "US");
    json::Value payload = json::Object{{"route", *checked->get("route")},
                                       {"generation", *checked->get("generation")},
                                       {"ip", *checked->get("ip")},
                                       {"country", *checked->get("exit_country")}};
    auto launched = ActionHandlers().launch_chrome_region(*api, payload);
    std::string answer = launched ? fmt::format("ok {}", dump(*launched)) : fmt::format("refused {}", launched.error().message);
    EXPECT_EQ(answer, c.answer) << c.script;
  }
}

// As root the bind goes to the desktop user's worker, here one that never answers: the
// page's snapshot keeps answering while the check waits the worker's 15 s out.
TEST_F(ChromeRegion, AWorkerThatNeverAnswersHoldsUpNoSnapshot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  namespace fs = std::filesystem;
  constexpr unsigned kNobody = 65534;
  const fs::path runtime = dir.path() / "runtime";
  fs::create_directories(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path chromium = dir.path() / "lib/chromium/chromium";
  fs::create_directories(chromium.parent_path());
  std::ofstream(chromium) << "#!/bin/sh\n";
  fs::permissions(chromium, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The worker: a program that exits without writing its reply.
  std::ofstream(dir.path() / "endpoints.json") << R"({"chrome_folders": [")" << chromium.string() << R"("], "dpkg_info": ")"
                                               << dir.path().string() << R"(", "desktop_executable": "/bin/true"})";
  ::setenv("PKEXEC_UID", "65534", 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("TARVEL_HOME", dir.path().c_str(), 1);
  chrome_says({VariationsAnswer{200, "DE"}});

  std::atomic<bool> checking{true};
  std::chrono::steady_clock::duration slowest{};
  std::size_t snapshots = 0;
  std::thread poller([&] {
    while (checking.load()) {
      auto started = std::chrono::steady_clock::now();
      build_snapshot(*api, SnapshotRevisions{});
      slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
      ++snapshots;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto result = check_chrome_region(*api, json::Object{}, std::nullopt);
  checking = false;
  poller.join();
  for (const char* name : {"PKEXEC_UID", "XDG_RUNTIME_DIR", "TARVEL_HOME"}) ::unsetenv(name);

  ASSERT_TRUE(result) << result.error().message;
  const json::Value* failed = result->get("follow_error");
  ASSERT_NE(failed, nullptr) << dump(*result);
  EXPECT_EQ(failed->as_string(), "当前桌面未完成图标操作，请使用登录桌面的账户打开 Tarvel 后重试。");
  EXPECT_GT(snapshots, 10u);
  EXPECT_LT(slowest, std::chrono::seconds(1));
}

}  // namespace
}  // namespace tarvel::api
