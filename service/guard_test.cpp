/*
 * Exercises the guard without a real core process: a fake process plays a session's feeder, and a
 * core path that does not exist makes the starts fail. The tests set the guard's public fields
 * directly from a single thread, so they call its methods without holding `mu`. The last test
 * needs no guard object and checks the free functions that word durations and start failures.
 */
#include "service/guard.h"

#include <gtest/gtest.h>

#include "service/test_support.h"

namespace service {
namespace {

using namespace std::chrono_literals;

// A process whose end the test decides: clearing `alive` makes running() false with no real child
// behind it.
class fakeProcess final : public process {
 public:
  explicit fakeProcess(std::uint32_t pid) : pid_(pid) {}
  std::uint32_t pid() const override { return pid_; }
  bool running() const override { return alive; }
  void stop() override { alive = false; }
  bool alive = true;

 private:
  std::uint32_t pid_;
};

class GuardUnit : public ::testing::Test {
 protected:
  GuardUnit() : folder("guard-unit") {
    auto catalog = coreconfig::LoadCatalog();
    res = resources{"/nonexistent/core", folder.path.string(), folder.path.string(),
                    std::make_shared<const coreconfig::Catalog>(*catalog)};
    // The guards here are constructed directly, not through openGuard, so the fixture makes
    // <root>/guard itself.
    std::filesystem::create_directories(folder.path / "guard");
  }
  testing::TempFolder folder;
  resources res;
};

TEST_F(GuardUnit, OneSessionFeedsTheGuardAtATime) {
  guard g(res);
  auto first = std::make_shared<fakeProcess>(100);
  auto second = std::make_shared<fakeProcess>(200);
  liveRoutes live;
  live.Selected = "R1";
  // Nobody feeds the guard yet, so the first session becomes its owner; the second is refused
  // while that owner still runs.
  ASSERT_TRUE(g.setLive(live, first));
  auto taken = g.setLive(live, second);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "系统熔断已被另一条代理会话占用");
  first->alive = false;  // a feeder that ended gives way
  EXPECT_TRUE(g.setLive(live, second));
  EXPECT_EQ(g.owner, second);
}

TEST_F(GuardUnit, FailedStartsAreRetriedWithADoublingDelay) {
  guard g(res);
  // A fixed answer keeps the result independent of any interface on the machine running the test.
  g.deviceUp = [] { return false; };
  // Even a policy without bindings or rules counts as installed, which is what makes maintain try
  // to start a core.
  g.spec = decodePolicyText(R"({"account":"","bindings":[],"rules":[]})").value();
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < 8; ++i) {
    // A default time_point is the clock's epoch, long past, so the next attempt is due at once and
    // the test never sleeps.
    g.retryAt = {};  // as if each wait had passed
    // maintain locks `mu` itself; calling it with the mutex held would deadlock.
    g.maintain();
    delays.push_back(g.retryDelay);
  }
  // The delay doubles from 1 s to 32 s; the next step would be 64 s and is held at 60 s, where it
  // stays.
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  EXPECT_FALSE(g.failure.empty());
  // Until the time has come nothing is tried again.
  g.retryAt = std::chrono::steady_clock::now() + 1h;
  g.maintain();
  EXPECT_EQ(g.retryDelay, 60s);
  Value state = g.state();
  // A policy can be installed while no core works for it: the two flags are separate, and the
  // error repeats the recorded failure.
  EXPECT_EQ(*state.as_object().find("installed"), Value(true));
  EXPECT_EQ(*state.as_object().find("active"), Value(false));
  EXPECT_EQ(*state.as_object().find("error"), Value(g.failure));
}

TEST(GuardTexts, DurationsAndStartFailures) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{0ms, "0s"}, {350ms, "350ms"}, {1234ms, "1.234s"}, {1500ms, "1.5s"}, {60000ms, "1m0s"}, {61250ms, "1m1.25s"},
               // Rounded, not cut, to the millisecond.
               {1234567us, "1.235s"}, {999600us, "1s"}, {349500us, "350ms"}, {400us, "0s"}, {59999999us, "1m0s"}};
  // Rounding has to come before the split into units: 59999999us becomes 60000 ms and carries into
  // "1m0s", where splitting first would leave 60 seconds under no minute.
  for (const Case& c : cases) EXPECT_EQ(durationText(c.d), c.text);

  testing::TempFolder folder("guard-log");
  const std::string dir = folder.path.string();
  struct Log {
    const char* text;
    bool ready;
    bool running;
    const char* error;
  } logs[] = {
      {"---- Tarvel guard 启动 x ----\nError: Access is denied.\n", false, false,
       "系统拒绝创建或配置熔断网卡，请检查 TUN 服务权限和 /dev/net/tun"},
      // Only the last start's lines count; Linux has no Wintun driver to blame.
      {"access is denied\n---- Tarvel guard 启动 y ----\nwintun setup failed\n", false, true,
       "等待熔断内核控制器启动超时，请查看服务的 guard.log"},
      {"---- Tarvel guard 启动 z ----\nlisten: address already in use\n", true, true, "熔断服务监听端口被占用，请重新开启系统熔断"},
      {"---- Tarvel guard 启动 z ----\nnothing known\n", true, true, "熔断内核已启动，等待熔断网卡（TUN 设备）启用超时，请检查 TUN 设备"},
      {"---- Tarvel guard 启动 z ----\n", false, true, "等待熔断内核控制器启动超时，请查看服务的 guard.log"},
      {"no banner: access denied\n", false, false, "熔断内核在网卡就绪前退出，请查看服务的 guard.log"},
  };
  for (const Log& l : logs) {
    // Truncating gives each case a log of its own. Where no known phrase follows the banner, the
    // two flags choose the text: core ended, controller not ready, or only the device missing.
    std::ofstream(dir + "/guard.log", std::ios::trunc) << l.text;
    EXPECT_EQ(guardStartupError(dir, l.ready, l.running).message, l.error) << l.text;
  }
}

}  // namespace
}  // namespace service
