/*
 * Runs the service step with fake actions in a temporary update channel and compares the returned
 * failure, the status file and the number of installations. The fake installer also looks at the
 * status file while it runs, which covers the state between the two writes. The failure texts are
 * checked separately, in the wording used outside Windows.
 */
#include "desktop/shell/service_update.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "desktop/settings/data_dir.h"
#include "tests/helpers/child_process.h"

namespace tarvel::shell {
namespace {

namespace fs = std::filesystem;
using settings::AppError;

TEST(ServiceUpdate, StatusFileFollowsTheInstallation) {
  struct Case {
    const char* name;
    const char* marker;
    // What the fake check returns: true asks for an update, false for none, an error ends the
    // step.
    std::expected<bool, AppError> verify;
    std::expected<void, AppError> install;
    std::optional<ServiceUpdateFailure> failure;
    std::optional<std::string> status;  // the status file's content; none when absent
    int installs;
  };
  // The invalid marker row would ask for an update, yet expects 0 installs: the marker is judged
  // before the check's answer can matter.
  const Case cases[] = {
      {"not installed or current", "ready-t1", false, {}, std::nullopt, std::nullopt, 0},
      {"repaired", "ready-t1", true, {}, std::nullopt, "installed", 1},
      {"installer fails", "ready-t1", true, std::unexpected(AppError::refused("安装程序退出码 3")),
       ServiceUpdateFailure{"安装程序退出码 3"}, "failed", 1},
      {"cannot check", "ready-t1", std::unexpected(AppError::refused("无法核对已安装的 Tarvel TUN 服务文件。")), {},
       ServiceUpdateFailure{"无法核对已安装的 Tarvel TUN 服务文件。"}, std::nullopt, 0},
      {"invalid marker", "ready-a_b", true, {}, ServiceUpdateFailure{"无效的更新就绪标记。"}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // A new folder for each row, so no status file is carried over from the row before.
    testing::TempDir dir;
    settings::ScopedDataDirOverride data(dir.path());
    // The update channel follows HOME.
    ::setenv("HOME", dir.path().c_str(), 1);
    fs::path channel = fs::path(dir.path()) / ".local" / "share" / "Tarvel" / "updates" / "commercial";
    fs::create_directories(channel);
    // The lambdas below capture this counter and the row by reference, which holds because they
    // run within the same pass of the loop.
    int installs = 0;
    ServiceUpdateSteps steps{[&] { return c.verify; },
                             [&]() -> std::expected<void, AppError> {
                               ++installs;
                               std::ifstream in(channel / (std::string(c.marker) + ".service"));
                               // At this moment the file must already say "installing"; written
                               // any later, a reader could not tell a running installation from
                               // none.
                               EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "installing");
                               return c.install;
                             }};
    EXPECT_EQ(finish_service_update(channel / c.marker, steps), c.failure) << c.name;
    fs::path status = channel / (std::string(c.marker) + ".service");
    std::optional<std::string> content;
    // Keeps a missing file apart from an empty one: the first leaves no value, the second an empty
    // string.
    if (std::ifstream in(status); in) content = std::string(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(content, c.status) << c.name;
    EXPECT_EQ(installs, c.installs) << c.name;
  }
}

TEST(ServiceUpdate, FailureTexts) {
  // Every failure of the step, a refused marker too, says the service update did not finish.
  const struct {
    const char* text;
    const char* log;
    const char* box;
  } cases[] = {
      {"安装程序退出码 3", "Tarvel TUN 服务未完成更新：安装程序退出码 3",
       "Tarvel TUN 服务未完成更新，无法启用这个桌面版本。安装程序退出码 3"},
      {"无效的更新就绪标记。", "Tarvel TUN 服务未完成更新：无效的更新就绪标记。",
       "Tarvel TUN 服务未完成更新，无法启用这个桌面版本。无效的更新就绪标记。"},
  };
  // The failure text is appended unchanged to both sentences.
  for (const auto& c : cases) {
    EXPECT_EQ(service_update_failure_log(ServiceUpdateFailure{c.text}), c.log);
    EXPECT_EQ(service_update_failure_box(ServiceUpdateFailure{c.text}), c.box);
  }
}

}  // namespace
}  // namespace tarvel::shell
