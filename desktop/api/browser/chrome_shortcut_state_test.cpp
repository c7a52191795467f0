#include "desktop/api/browser/chrome_shortcut_state.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "common/crypto/digest.h"
#include "common/json/reader.h"
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/testing/committing_api_test_support.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/testing/real_slots.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/browser/chrome_icon_endpoint.h"
#include "desktop/browser/chrome_shortcut.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

constexpr const char* kRunning = R"({"routes": [{"name": "r1", "port": 7891}, {"name": "r2", "port": 7892}],
                                    "system_proxy_route": "r1"})";

struct Follow : ::testing::Test {
  std::shared_ptr<StandIns> stand_ins = std::make_shared<StandIns>(
      parse(std::string(R"({"seed": {"engine": {"core_running": true, "last_start_request": )") + kRunning + "}}}"));
  std::shared_ptr<DesktopApi> api = desktop_api_on_stand_ins(parse(kRunning), stand_ins);

  void store(settings::RouteEndpoint endpoint) {
    std::lock_guard lock(api->chrome.follow_mutex);
    api->chrome.follow = browser::ChromeFollowState{std::move(endpoint), parse(R"({"exit_country": "US"})")};
  }
};

TEST_F(Follow, TheResultCountsOnlyWhileItsRouteRunsWithTheSameEndpoint) {
  EXPECT_FALSE(chrome_follow_state(*api).has_value());  // nothing stored
  std::optional<settings::RouteEndpoint> now = running_route_endpoint(*api);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->name, "r1");
  EXPECT_EQ(now->port, 7891);
  store(*now);
  EXPECT_EQ(dump(chrome_follow_state(*api).value_or(json::Value())), R"({"exit_country": "US"})");

  struct Case {
    const char* what;
    const char* start_request;  // the running core's start request
    bool running;
    std::uint64_t generation_raise;
  } cases[] = {
      {"the core stopped", kRunning, false, 0},
      {"the route restarted", kRunning, true, 1},
      {"another route runs", R"({"routes": [{"name": "r2", "port": 7892}], "system_proxy_route": "r2"})", true, 0},
      {"the same name on another port", R"({"routes": [{"name": "r1", "port": 7893}]})", true, 0},
      {"an unreadable port", R"({"routes": [{"name": "r1", "port": "x"}]})", true, 0},
  };
  for (const auto& c : cases) {
    store(*now);
    stand_ins->set_engine_member("core_running", c.running);
    stand_ins->set_engine_member("last_start_request", parse(c.start_request));
    api->route_generation.fetch_add(c.generation_raise);
    EXPECT_FALSE(chrome_follow_state(*api).has_value()) << c.what;
    // Only the endpoint of the moment decides: the stored state is left as it is.
    std::lock_guard lock(api->chrome.follow_mutex);
    EXPECT_TRUE(api->chrome.follow.has_value()) << c.what;
  }
}

TEST_F(Follow, ASeededResultBelongsToTheRouteRunningWhenItIsSeeded) {
  apply_seed(*api, *stand_ins, parse(R"({"chrome_follow_state": {"exit_country": "JP"}})").as_object());
  EXPECT_EQ(dump(chrome_follow_state(*api).value_or(json::Value())), R"({"exit_country": "JP"})");
  api->route_generation.fetch_add(1);
  EXPECT_FALSE(chrome_follow_state(*api).has_value());
  // Seeded with no route running, it never counts.
  stand_ins->set_engine_member("core_running", false);
  apply_seed(*api, *stand_ins, parse(R"({"chrome_follow_state": {"exit_country": "JP"}})").as_object());
  stand_ins->set_engine_member("core_running", true);
  EXPECT_FALSE(chrome_follow_state(*api).has_value());
}

TEST_F(Follow, TheDefaultEnvironmentReadsTheOneStoredState) {
  DesktopApiEnvironment environment = machine_environment();
  ASSERT_TRUE(environment.chrome_follow_state);
  store(*running_route_endpoint(*api));
  EXPECT_EQ(dump(environment.chrome_follow_state(*api).value_or(json::Value())), R"({"exit_country": "US"})");
}

// ---- the endpoint's answer ---------------------------------------------------------------------

TEST(IconAnswer, NullUnlessACapturedRouteRunsAndNothingElseIsInProgress) {
  const double now = 1'700'000'000.0;
  struct Case {
    const char* what;
    const char* engine;  // the engine's seed members besides the start request
    const char* follow;  // the follow state's stand-in value
    const char* busy;
    const char* answer;
  } cases[] = {
      {"captured, with a fresh check", R"({"core_running": true, "captures_all": true})",
       R"({"exit_country": "US", "expires_at": 1700000100})", "",
       R"({"route": "r1", "port": 7891, "generation": 0, "country": "US"})"},
      {"through the applied system proxy", R"({"core_running": true, "system_proxy": "127.0.0.1:7891"})",
       R"({"exit_country": "JP", "expires_at": 1700000100.5})", "",
       R"({"route": "r1", "port": 7891, "generation": 0, "country": "JP"})"},
      {"an expired check", R"({"core_running": true, "captures_all": true})",
       R"({"exit_country": "US", "expires_at": 1700000000})", "", R"({"route": "r1", "port": 7891, "generation": 0})"},
      {"a check without a country", R"({"core_running": true, "captures_all": true})",
       R"({"exit_country": "", "expires_at": 1700000100})", "", R"({"route": "r1", "port": 7891, "generation": 0})"},
      {"an expiry that is no number", R"({"core_running": true, "captures_all": true})",
       R"({"exit_country": "US", "expires_at": "later"})", "", R"({"route": "r1", "port": 7891, "generation": 0})"},
      {"no check", R"({"core_running": true, "captures_all": true})", "null", "",
       R"({"route": "r1", "port": 7891, "generation": 0})"},
      {"an operation in progress", R"({"core_running": true, "captures_all": true})",
       R"({"exit_country": "US", "expires_at": 1700000100})", "start", "null"},
      {"no core", R"({"core_running": false, "captures_all": true})", "null", "", "null"},
      {"neither capture nor system proxy", R"({"core_running": true})", "null", "", "null"},
  };
  for (const auto& c : cases) {
    json::Value engine = parse(c.engine);
    engine.as_object().set("last_start_request", parse(kRunning));
    json::Object script{{"seed", json::Object{{"engine", engine}}}};
    script.push_back("chrome_follow_state", json::Object{{"value", parse(c.follow)}});
    auto stand_ins = std::make_shared<StandIns>(json::Value(std::move(script)));
    StandInOptions options;
    options.wall_clock = [now] { return now; };
    auto api = desktop_api_on_stand_ins(parse(kRunning), stand_ins, std::move(options));
    {
      std::lock_guard lock(api->busy_action_mutex);
      api->busy_action = c.busy;
    }
    EXPECT_EQ(dump(answer_chrome_icon_query(*api)), c.answer) << c.what;
  }
}

// ---- the refresh, the endpoint and the binding with the launcher ---------------------------------

// A data folder of its own and no Chrome on the machine.
struct Refresh : ::testing::Test {
  testing::CommittingApi h{R"({"nodes": {}, "routes": []})"};
  std::filesystem::path endpoints = h.dir.path() / "endpoints.json";

  Refresh() {
    std::ofstream(endpoints) << R"({"chrome_folders": [], "dpkg_info": ")" << h.dir.path().string() << R"("})";
    ::setenv("TARVEL_TEST_ENDPOINTS", endpoints.c_str(), 1);
  }
  ~Refresh() override {
    stop_chrome_icon_endpoint(*h.api);
    ::unsetenv("TARVEL_TEST_ENDPOINTS");
  }
  DesktopApi& api() { return *h.api; }
  std::string state() {
    std::lock_guard lock(api().chrome.shortcut_mutex);
    return dump(api().chrome.shortcut);
  }
  bool told() { return api().change_events().change_wake()->try_receive(); }
  std::filesystem::path endpoint_file() const { return h.dir.path() / "run" / "chrome-icon.json"; }
};

TEST_F(Refresh, TheSummaryFollowsTheRecordAndThePageIsToldOnlyOfAChange) {
  EXPECT_EQ(state(), R"({"bound": false})");  // before the first refresh
  (void)told();
  ASSERT_TRUE(retry_pending_chrome_shortcut(api(), false));
  EXPECT_EQ(state(), R"({"bound": false, "detected": false, "pending": false})");
  EXPECT_TRUE(told());
  ASSERT_TRUE(retry_pending_chrome_shortcut(api(), false));
  EXPECT_FALSE(told());
  // A forced request with no Chrome is stored for the watchdog.
  ASSERT_TRUE(retry_pending_chrome_shortcut(api(), true));
  EXPECT_EQ(state(), R"({"bound": false, "detected": false, "pending": true})");
  EXPECT_EQ(dump(*api().current_settings()), R"({"nodes": {}, "routes": [], "chrome_shortcut_pending": true})");
  EXPECT_TRUE(told());

  // A record unreadable by its content stops the endpoint and reads as a changed binding.
  ASSERT_TRUE(start_chrome_icon_endpoint(api()));
  ASSERT_TRUE(std::filesystem::exists(endpoint_file()));
  std::ofstream(browser::chrome_shortcut_record_path()) << "{\"path\": 5}";
  ASSERT_TRUE(retry_pending_chrome_shortcut(api(), false));
  EXPECT_EQ(state(), R"({"bound": true, "changed": true, "name": "Chrome"})");
  EXPECT_FALSE(std::filesystem::exists(endpoint_file()));

  // One that cannot be read at all is an error, and the summary stays.
  std::filesystem::remove(browser::chrome_shortcut_record_path());
  std::filesystem::create_directory(browser::chrome_shortcut_record_path());
  (void)told();
  EXPECT_FALSE(retry_pending_chrome_shortcut(api(), false));
  EXPECT_EQ(state(), R"({"bound": true, "changed": true, "name": "Chrome"})");
  EXPECT_FALSE(told());
}

TEST_F(Refresh, OneEndpointRunsAtATimeAndItsStopDeletesItsFile) {
  ASSERT_TRUE(start_chrome_icon_endpoint(api()));
  auto first = browser::read_chrome_icon_endpoint();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(start_chrome_icon_endpoint(api()));
  auto again = browser::read_chrome_icon_endpoint();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->port, first->port);
  EXPECT_EQ(again->key, first->key);
  stop_chrome_icon_endpoint(api());
  EXPECT_FALSE(std::filesystem::exists(endpoint_file()));
  stop_chrome_icon_endpoint(api());  // none running
  // The quit's step is this stop.
  DesktopApiEnvironment environment = machine_environment();
  ASSERT_TRUE(start_chrome_icon_endpoint(api()));
  ASSERT_TRUE(environment.stop_chrome_icon_endpoint);
  environment.stop_chrome_icon_endpoint(api());
  EXPECT_FALSE(std::filesystem::exists(endpoint_file()));
}

TEST_F(Refresh, TheStopDoesNotWaitForAnAnswerThatWaitsForTheStateLock) {
  ASSERT_TRUE(start_chrome_icon_endpoint(api()));
  std::unique_lock held(api().app_state_lock);
  std::thread asking([] {
    (void)browser::query_chrome_icon_endpoint(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop_chrome_icon_endpoint(api());  // with the answer blocked on the held lock
  EXPECT_FALSE(std::filesystem::exists(endpoint_file()));
  held.unlock();
  asking.join();
}

TEST_F(Refresh, AClientThatGaveUpOnAStalledAnswerLeavesTheServerServing) {
  ASSERT_TRUE(start_chrome_icon_endpoint(api()));
  {
    std::unique_lock held(api().app_state_lock);
    auto given_up = browser::query_chrome_icon_endpoint(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error().code, settings::ErrorCode::timeout) << given_up.error().message;
  }
  // No core runs here: the next client gets the tagged null at once.
  auto answered = browser::query_chrome_icon_endpoint(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_FALSE(answered->has_value());
}

TEST_F(Refresh, TheLauncherBindStartsTheEndpointFirstAndBindsNothingWithoutIt) {
  // No run folder can be made: the endpoint cannot start.
  std::ofstream(h.dir.path() / "run") << "";
  std::filesystem::create_directories(h.dir.path() / "lib/chromium");
  std::ofstream(h.dir.path() / "lib/chromium/chromium") << "#!/bin/sh\n";
  auto bound = bind_chrome_shortcut_with_launcher(api(), (h.dir.path() / "lib/chromium/chromium").string());
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error().code, settings::ErrorCode::action_refused) << bound.error().message;
  EXPECT_FALSE(std::filesystem::exists(browser::chrome_shortcut_record_path()));
  std::lock_guard lock(api().chrome_icon_mutex);
  EXPECT_EQ(api().chrome_icon_server, nullptr);
}

// A bound icon whose endpoint cannot start is still shown bound, so the page offers its
// unbinding; the refresh reports the endpoint's failure.
TEST_F(Refresh, ABoundIconWhoseEndpointCannotStartStaysBound) {
  const std::filesystem::path icon = h.dir.path() / "Chrome（专线）.desktop";
  const std::string content = "[Desktop Entry]\nType=Application\nExec=tarvel --chrome-icon\n";
  std::ofstream(icon) << content;
  json::Object record{{"path", icon.string()},
                      {"source", "/usr/share/applications/chromium.desktop"},
                      {"name", "Chrome（专线）.desktop"},
                      {"chrome_exe", "/usr/bin/chromium"},
                      {"working_dir", "/usr/bin"},
                      {"original", ""},
                      {"bound_hash", crypto::hex_lower(crypto::sha256(crypto::ByteView(content)))},
                      {"created", true},
                      {"chrome_args", json::Array{}}};
  std::filesystem::create_directories(browser::chrome_shortcut_record_path().parent_path());
  std::ofstream(browser::chrome_shortcut_record_path()) << dump(json::Value(std::move(record)));
  // No run folder can be made: the endpoint cannot start.
  std::ofstream(h.dir.path() / "run") << "";
  (void)told();
  auto refreshed = retry_pending_chrome_shortcut(api(), false);
  EXPECT_FALSE(refreshed);
  EXPECT_EQ(state(), R"({"bound": true, "name": "Chrome（专线）.desktop", "changed": false, "created": true})");
  EXPECT_TRUE(told());
  std::lock_guard lock(api().chrome_icon_mutex);
  EXPECT_EQ(api().chrome_icon_server, nullptr);
}

// ---- the page's binding actions over scripted system calls --------------------------------------

std::string reply_of(const ActionHandlers::Result& result) {
  return result ? dump(*result) : fmt::format("error: {}", result.error().message);
}

TEST(IconActions, TheAutomaticBindAnswersFromTheRefreshedSummary) {
  struct Case {
    const char* state;
    const char* reply;
  } cases[] = {
      {R"({"bound": false, "detected": false, "pending": true})",
       R"({"detail": "等待安装 Chrome，检测到后会自动创建桌面图标。"})"},
      {R"({"bound": false, "detected": true, "pending": true, "detail": "创建专线图标失败，将重试。x"})",
       R"({"detail": "创建专线图标失败，将重试。x"})"},
      {R"({"bound": true, "changed": true, "name": "Chrome"})", "error: 本机已有图标绑定记录，请先清除后再自动绑定。"},
      {R"({"bound": true, "name": "Chrome（专线）.desktop", "changed": false, "created": true})",
       R"({"detail": "已绑定「Chrome（专线）.desktop」。"})"},
      {R"({"bound": true, "name": 5, "changed": false, "created": true})", R"({"detail": "已绑定「」。"})"},
  };
  for (const auto& c : cases) {
    testing::CommittingApi h(R"({"nodes": {}, "routes": [], "chrome_shortcut_opt_out": true})", "{}",
                             {"auto_bind_chrome_shortcut"});
    {
      std::lock_guard lock(h.api->chrome.shortcut_mutex);
      h.api->chrome.shortcut = parse(c.state);
    }
    EXPECT_EQ(reply_of(h.api->action_handlers().auto_bind_chrome_shortcut(*h.api, json::Object{})), c.reply) << c.state;
    EXPECT_EQ(dump(*h.api->current_settings()), R"({"nodes": {}, "routes": [], "chrome_shortcut_opt_out": false})");
    // The opt-out is given up first, then a forced refresh runs.
    json::Array shortcut_calls;
    for (auto& call : h.stand_ins->take_calls()) {
      if (call.get("op")->as_string().find("chrome_shortcut") != std::string::npos) shortcut_calls.push_back(call);
    }
    EXPECT_EQ(dump(json::Value(std::move(shortcut_calls))),
              R"([{"op": "set_chrome_shortcut_opt_out", "args": [false]}, )"
              R"({"op": "retry_pending_chrome_shortcut", "args": [true]}])")
        << c.state;
  }
}

TEST(IconActions, TheDialogBindNeedsAWindowAndACancelTakesNoSlot) {
  testing::CommittingApi no_window(R"({"nodes": {}, "routes": []})", "{}", {"bind_chrome_shortcut_task"});
  EXPECT_EQ(reply_of(no_window.api->action_handlers().bind_chrome_shortcut_task(*no_window.api, json::Object{})),
            "error: 窗口尚未就绪。");

  struct Case {
    const char* pick;
    const char* reply;
  } cases[] = {
      {R"({"value": null})", "null"},
      {R"({"error": ["refused", "无法打开文件选择窗口（12）。"]})", "error: 无法打开文件选择窗口（12）。"},
  };
  for (const auto& c : cases) {
    testing::CommittingApi h(R"({"nodes": {}, "routes": []})",
                             std::string(R"({"seed": {"shell": true}, "pick_chrome_shortcut": )") + c.pick + "}",
                             {"bind_chrome_shortcut_task"});
    // The slot is taken meanwhile: a task that reached it would be refused as busy.
    ASSERT_TRUE(try_take_operation_slot(h.api->operation_slot));
    EXPECT_EQ(reply_of(h.api->action_handlers().bind_chrome_shortcut_task(*h.api, json::Object{})), c.reply) << c.pick;
    release_operation_slot(h.api->operation_slot);
  }
}

}  // namespace
}  // namespace tarvel::api
