#include "desktop/platform/service_install.h"

#include <gtest/gtest.h>

#include "common/crypto/digest.h"
#include "common/sys/files.h"
#include "desktop/settings/file_read.h"

#include <string>
#include <vector>

namespace tarvel::platform {
namespace {

using settings::AppError;
using Result = std::expected<void, AppError>;

// Records the engine steps a repair takes; the core may die while the installer runs.
struct FakeEngine : ServiceRepairEngine {
  bool alive = true;
  bool in_service = true;
  bool dies_during_install = false;
  bool request = true;
  Result stop_result{};
  Result start_result{};
  Result restore_result{};
  std::vector<std::string> steps;

  bool core_alive() override { return alive; }
  bool core_runs_in_service() override { return in_service; }
  bool has_last_start_request() override { return request; }
  Result stop_core_keeping_proxy() override {
    steps.push_back("stop");
    return stop_result;
  }
  Result start_last_request() override {
    steps.push_back("start");
    return start_result;
  }
  Result restore_system_proxy() override {
    steps.push_back("restore");
    return restore_result;
  }
};

TEST(RepairTunService, BringsBackTheServiceRunCore) {
  const Result ok{};
  const Result install_failed = std::unexpected(AppError::refused("熔断服务更新失败（7）。"));
  const Result start_failed = std::unexpected(AppError::refused("X"));
  struct Case {
    const char* name;
    bool alive, in_service, dies, request;
    Result install, start, stop, restore;
    std::vector<std::string> steps;
    Result result;
  } cases[] = {
      {"no core", false, false, false, true, ok, ok, ok, ok, {}, ok},
      {"a child-process core", true, false, false, true, ok, ok, ok, ok, {}, ok},
      {"no core, install failed", false, false, false, true, install_failed, ok, ok, ok, {}, install_failed},
      {"restarted", true, true, false, true, ok, ok, ok, ok, {"stop", "start"}, ok},
      {"failed install, core still alive", true, true, false, true, install_failed, ok, ok, ok, {}, install_failed},
      {"failed install, core died", true, true, true, true, install_failed, ok, ok, ok, {"stop", "start"},
       install_failed},
      {"no last request", true, true, false, false, ok, ok, ok, ok, {"stop"}, ok},
      {"stop fails", true, true, false, true, ok, ok, std::unexpected(AppError::refused("S")), ok, {"stop"},
       std::unexpected(AppError::refused("S"))},
      {"restart fails", true, true, false, true, ok, start_failed, ok, ok, {"stop", "start", "restore"},
       std::unexpected(AppError::refused("原链路恢复失败：X"))},
      {"install and restart fail", true, true, true, true, install_failed, start_failed, ok, ok,
       {"stop", "start", "restore"}, std::unexpected(AppError::refused("熔断服务更新失败（7）。。原链路恢复失败：X"))},
      {"restore fails", true, true, false, true, ok, start_failed, ok, std::unexpected(AppError::refused("R")),
       {"stop", "start", "restore"}, std::unexpected(AppError::refused("R"))},
  };
  for (const Case& c : cases) {
    FakeEngine engine;
    engine.alive = c.alive;
    engine.in_service = c.in_service;
    engine.request = c.request;
    engine.start_result = c.start;
    engine.stop_result = c.stop;
    engine.restore_result = c.restore;
    Result got = repair_tun_service(engine, [&] {
      if (c.dies) engine.alive = false;
      return c.install;
    });
    EXPECT_EQ(got, c.result) << c.name;
    EXPECT_EQ(engine.steps, c.steps) << c.name;
  }
}

TEST(InstallTunService, PinIsTheStagedInstallersDigest) {
  auto installer = sys::read_whole_file(settings::sys_path(std::string(TARVEL_STAGE_DIR) + "/TarvelServiceSetup"));
  ASSERT_TRUE(installer);
  EXPECT_EQ(service_installer_pin(), crypto::hex_lower(crypto::sha256(*installer)));
  EXPECT_EQ(install_tun_service(std::filesystem::path("/nonexistent-folder")),
            std::unexpected(AppError::refused("找不到当前版本随附的熔断服务安装程序 TarvelServiceSetup。")));
}

}  // namespace
}  // namespace tarvel::platform
