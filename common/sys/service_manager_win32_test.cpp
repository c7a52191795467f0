#include "common/sys/service_manager.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "common/sys/process.h"

namespace tarvel::sys {
namespace {

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class SystemServices : public ::testing::Test {
 protected:
  void TearDown() override { (void)manager_.remove_service(name_); }
  SystemServiceManager manager_;
  std::string name_ = "TarvelTest" + std::to_string(current_process_id());
};

TEST_F(SystemServices, ARunningServicesStateAndProcessAreRead) {
  // Plug and Play runs in every Windows session; a fresh wine prefix starts it on demand.
  auto status = manager_.query_status("PlugPlay");
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_TRUE(*status);
  if ((*status)->state != kServiceRunning) {
    auto started = manager_.start_service("PlugPlay");
    ASSERT_TRUE(started) << started.error().text();
    for (int i = 0; i < 200 && (*status)->state != kServiceRunning; ++i) {
      Sleep(50);
      status = manager_.query_status("PlugPlay");
      ASSERT_TRUE(status && *status);
    }
  }
  EXPECT_EQ((*status)->state, kServiceRunning);
  EXPECT_NE((*status)->pid, 0u);
  EXPECT_TRUE(process_alive((*status)->pid));
  auto image = manager_.query_image_path("PlugPlay");
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_NE(*image, std::nullopt);
}

TEST_F(SystemServices, AMissingServiceIsNoneAndReportingIsTheServicesOwn) {
  EXPECT_EQ(manager_.query_status(name_).value(), std::nullopt);
  EXPECT_EQ(manager_.query_image_path(name_).value(), std::nullopt);
  EXPECT_TRUE(manager_.remove_service(name_)) << "removing a missing service is fine";
  EXPECT_TRUE(manager_.stop_service(name_));
  EXPECT_FALSE(manager_.start_service(name_));
  EXPECT_FALSE(manager_.report_status(name_, ServiceStatus{})) << "only the service's dispatcher reports";
}

TEST_F(SystemServices, ARegistrationRoundTripsAndReadsStopped) {
  ServiceConfig config;
  config.name = name_;
  config.display_name = "Tarvel 测试服务";
  config.description = "隧道服务";
  config.image_path = "\"C:\\Program Files\\Tarvel\\TarvelTunService.exe\"";
  config.start_type = kServiceAutoStart;
  config.recovery = ServiceRecovery{{5000, 10000, 60000}, 86400, true};
  config.delayed_auto_start = true;
  auto written = manager_.write_config(config);
  if (under_wine()) {
    // Wine's manager keeps only the description and the failure actions of the second
    // configuration records: the rest is refused, and reported, never taken as done.
    EXPECT_FALSE(written);
    EXPECT_EQ(manager_.query_status(name_).value(), std::nullopt) << "no half-made registration";
    GTEST_SKIP() << "wine cannot hold the whole registration";
  }
  ASSERT_TRUE(written) << written.error().text();
  auto back = manager_.query_config(name_);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, config);
  auto status = manager_.query_status(name_);
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_TRUE(*status);
  EXPECT_EQ((*status)->state, kServiceStopped);
  EXPECT_EQ((*status)->pid, 0u);

  // A new program keeps the rest of the registration.
  ASSERT_TRUE(manager_.register_service(name_, "C:\\Tarvel\\TarvelTunService.exe"));
  EXPECT_EQ(manager_.query_image_path(name_).value(), "C:\\Tarvel\\TarvelTunService.exe");
  EXPECT_EQ(manager_.query_config(name_).value()->description, "隧道服务");
  ASSERT_TRUE(manager_.remove_service(name_));
  EXPECT_EQ(manager_.query_status(name_).value(), std::nullopt);
}

}  // namespace
}  // namespace tarvel::sys
