#include "desktop/api/checks/route_health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/crypto/test_support.h"
#include "common/sys/app_clock.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/checks/exit_checks.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

constexpr std::string_view kRunning = R"("seed": {"engine": {"core_running": true, "system_proxy": "127.0.0.1:7900"}})";

std::string ten_routes() {
  std::string routes;
  for (int i = 0; i < 10; ++i) routes += std::string(i ? ", " : "") + R"({"name": "R)" + std::to_string(i) + R"(", "port": )" + std::to_string(7900 + i) + "}";
  return R"({"nodes": {}, "routes": [)" + routes + R"(], "single_route": false})";
}

struct Harness {
  crypto::testing::TempDir dir;
  settings::ScopedDataDirOverride data{dir.path()};
  std::shared_ptr<StandIns> stand_ins;
  std::shared_ptr<DesktopApi> api;
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000.0);

  Harness(const std::string& script, const std::string& settings) {
    stand_ins = std::make_shared<StandIns>(parse(script));
    StandInOptions options;
    options.clock = [now = now] { return now->load(); };
    api = desktop_api_on_stand_ins(parse(settings), stand_ins, std::move(options));
  }
};

// Callers that arrive while a worker runs only queue; every route is checked once and
// every record lands.
TEST(RouteHealth, ConcurrentCallersShareOneWorker) {
  Harness harness(std::string("{") + std::string(kRunning) + R"(, "check_route": {"sleep_ms": 20, "value": {"latency": 1}}})",
                  ten_routes());
  std::vector<std::jthread> callers;
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&, i] {
      auto reply = check_routes_health(*harness.api, parse(R"({"name": "R)" + std::to_string(i) + R"("})"));
      EXPECT_TRUE(reply) << reply.error().message;
    });
  }
  callers.clear();
  std::size_t checks = 0;
  for (const auto& call : harness.stand_ins->take_calls()) checks += *call.get("op") == json::Value("check_route");
  EXPECT_EQ(checks, 10u);
  EXPECT_EQ(harness.api->route_health.size(), 10u);
  EXPECT_FALSE(harness.api->health_check_running.load());
}

TEST(RouteHealth, AnAbnormalRouteCheckEndsTheRunAndEmptiesTheQueue) {
  Harness harness(std::string("{") + std::string(kRunning) +
                      R"(, "check_route": {"by": {"R3": {"panic": "broken"}, "*": {"sleep_ms": 5, "value": {}}}}})",
                  ten_routes());
  auto reply = check_routes_health(*harness.api, parse(R"({"overview": true})"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "检测未完成，请确认链路已启动。");
  EXPECT_FALSE(harness.api->health_check_running.load());
  EXPECT_TRUE(harness.api->health_requests.empty());
}

// A route's event is recorded while its run is current and before its record shows, so a
// reader who sees the record also finds its event.
TEST(RouteHealth, ARecordIsClassifiedBeforeItIsStored) {
  Harness harness(std::string("{") + std::string(kRunning) +
                      R"(, "check_route": {"value": {"connection": "failed", "exit": "unknown"}}})",
                  R"({"nodes": {}, "routes": [{"name": "R1", "port": 7901}]})");
  std::vector<std::string> seen;
  settings::install_exception_hook([&](std::string_view source, std::string_view reason) {
    std::lock_guard table(harness.api->route_health_mutex);
    seen.push_back(std::string(source) + " " + std::string(reason) +
                   (harness.api->route_health.contains("R1") ? " after the record" : " before the record"));
  });
  auto reply = check_routes_health(*harness.api, parse(R"({"name": "R1"})"));
  settings::install_exception_hook({});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(seen, std::vector<std::string>{"check.route connection_failed before the record"});
}

TEST(AllChecks, ClientThreadsRunTogetherAndAnAbnormalOneGetsTheSubstitute) {
  Harness harness(std::string("{") + std::string(kRunning) + R"(, "run_inline_route_checks": {"value": {"route": "R1"}},
      "run_client_environment_check": {"by": {"claude": {"sleep_ms": 20, "value": {"status": "ok"}},
                                              "chatgpt": {"sleep_ms": 20, "value": {"status": "ok"}},
                                              "antigravity": {"panic": "gone"}}}})",
                  ten_routes());
  auto result = run_all_checks(*harness.api, parse(R"({"route": "R1"})"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(dump(*result), R"({"route": "R1", "clients": {"claude": {"status": "ok"}, "chatgpt": {"status": "ok"}, )"
                           R"("antigravity": {"status": "error", "error": "检测线程异常退出。", "detail": "检测线程异常退出。", "repairs": []}}})");
}

}  // namespace
}  // namespace tarvel::api
