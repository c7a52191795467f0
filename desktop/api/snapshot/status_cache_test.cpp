#include "desktop/api/snapshot/status_cache.h"

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

struct StatusCache : ::testing::Test {
  double now = 100.0;
  std::shared_ptr<StandIns> stand_ins = std::make_shared<StandIns>(
      parse(R"({"seed": {"tun_service_state": "stopped", "engine": {"system_proxy": "127.0.0.1:7890"}}})"));
  // Declared after `now` and `stand_ins` because members are initialised in order and this
  // initialiser uses both. The clock reads `now` through `this`, so changing the field moves
  // application time.
  std::shared_ptr<DesktopApi> api = [this] {
    StandInOptions options;
    options.clock = [this] { return now; };
    return desktop_api_on_stand_ins(parse(R"({"nodes": {}, "routes": []})"), stand_ins, std::move(options));
  }();
  std::vector<std::string> warnings;
  // The sink is global to the process, so the previous one is kept and put back by the destructor;
  // otherwise later logging would write into a destroyed fixture.
  log::Sink previous = log::set_sink([this](const log::Record& record) {
    if (record.level == log::Level::Warning) warnings.push_back(record.target + ": " + record.message);
  });
  ~StatusCache() override { log::set_sink(previous); }

  std::string read() {
    StatusReadings readings = status_readings(*api);
    return dump(readings.system_proxy) + " " + dump(readings.tun_service);
  }
};

TEST_F(StatusCache, ReusedBelowFiveSecondsReadAfreshFromThem) {
  EXPECT_EQ(read(), R"("127.0.0.1:7890" "stopped")");
  stand_ins->set_seed_member("tun_service_state", "running");
  // 104.875 - 100 is 4.875, still below five, so the old "stopped" is returned. At 105.0 the age
  // is exactly 5 and "running" is read.
  now += 4.875;
  EXPECT_EQ(read(), R"("127.0.0.1:7890" "stopped")");
  now = 105.0;
  EXPECT_EQ(read(), R"("127.0.0.1:7890" "running")");
  stand_ins->set_seed_member("tun_service_state", "paused");
  invalidate_status_cache(*api);
  EXPECT_EQ(read(), R"("127.0.0.1:7890" "paused")");  // emptied within the five seconds
}

TEST_F(StatusCache, AFailedProxyReadingIsCachedAsNullWithOneWarning) {
  stand_ins->set(parse(R"({"check_system_proxy": {"error": ["io", "registry gone"]}})").as_object());
  EXPECT_EQ(read(), R"(null "stopped")");
  // The proxy can be read again from here on, yet at age 4.9 the cached null is still returned and
  // no second warning appears.
  stand_ins->set(parse(R"({"check_system_proxy": null})").as_object());
  now += 4.9;
  EXPECT_EQ(read(), R"(null "stopped")");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("tarvel.desktop: 无法读取系统代理状态：")) << warnings[0];
  EXPECT_NE(warnings[0].find("registry gone"), std::string::npos) << warnings[0];
  now += 0.1;
  EXPECT_EQ(read(), R"("127.0.0.1:7890" "stopped")");
}

}  // namespace
}  // namespace tarvel::api
