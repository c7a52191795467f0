/*
 * Runs one inline browser check from the combined checks to its end on a machine where no browser
 * can be found, then ends it as a quit does. That makes the outcome predictable: an error report,
 * one recorded exception and a page event. The last part shows that the check's local page server
 * stays up after the report and goes only with the quit step.
 */
#include "desktop/api/browser/browser_check_task.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto/test_support.h"
#include "common/sys/socket.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/testing/real_slots.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::parse;

// No check browser along PATH while it lives.
class EmptyPath {
 public:
  // Keeps the earlier PATH so that the destructor can put it back; an unset PATH leaves `saved_`
  // empty.
  explicit EmptyPath(const std::string& folder) {
    const char* path = std::getenv("PATH");
    if (path != nullptr) saved_ = path;
    ::setenv("PATH", folder.c_str(), 1);
  }
  ~EmptyPath() {
    if (saved_) ::setenv("PATH", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST(BrowserCheckTask, TheCombinedChecksWaitForTheCycleReportAndTheQuitEndsTheCheck) {
  crypto::testing::TempDir dir;
  settings::ScopedDataDirOverride data{dir.path()};
  std::filesystem::create_directories(dir.path() / "app" / "assets");
  std::filesystem::create_directories(dir.path() / "bin");
  // The temporary stream closes at the end of the statement, so the page is on disk before the
  // check looks for it.
  std::ofstream(dir.path() / "app" / "assets" / "leak-check.html") << "page";
  settings::ScopedAppDirOverride app(dir.path() / "app");
  // The folder was just created and is empty, so a search along PATH finds no browser and the
  // check takes its error path.
  EmptyPath path((dir.path() / "bin").string());
  std::vector<std::string> events;
  std::mutex mutex;
  // The hook guards the list with a mutex because an exception may be recorded on another thread.
  settings::install_exception_hook([&](std::string_view source, std::string_view reason) {
    std::lock_guard lock(mutex);
    events.push_back(std::string(source) + "/" + std::string(reason));
  });
  auto stand_ins = std::make_shared<StandIns>(parse(R"({"seed": {"shell": true, "engine": {"core_running": true}}})"));
  auto api = desktop_api_on_stand_ins(
      parse(R"({"nodes": {}, "routes": [{"name": "R", "port": 7890, "expected": "5.6.7.8"}], "single_route": false})"),
      stand_ins);
  // Sets aside the calls made while the state object was built, so that the search below looks at
  // those of the check.
  stand_ins->take_calls();

  const json::Value payload = parse(R"({"via": {"kind": "route", "name": "R"}, "inline": true, "check_id": "k"})");
  ReportContext context{{}, api.get(), &payload};
  json::Value result = await_browser_report_slot(context, *api, payload);
  // The hook refers to locals of this test, so it is removed before the first ASSERT that could
  // return early.
  settings::install_exception_hook({});
  ASSERT_TRUE(result.is_object()) << settings::test::dump(result);
  EXPECT_EQ(result.get("via")->as_string(), "R");
  EXPECT_EQ(result.get("expected")->as_string(), "5.6.7.8");
  const json::Value* report = result.get("report");
  ASSERT_NE(report, nullptr) << settings::test::dump(result);
  EXPECT_EQ(report->get("status")->as_string(), "error");
  EXPECT_EQ(report->get("summary")->as_string(), "链路浏览器检测需要安装 Chrome、Edge 或 Chromium。");
  EXPECT_EQ(events, (std::vector<std::string>{"check.browser/check_failed"}));
  bool sent = false;
  for (const json::Value& call : stand_ins->take_calls()) {
    // Among the page events, the one sought carries a browser observation inside the `update` of
    // its second argument.
    if (call.get("op")->as_string() != "page_event") continue;
    const json::Value* update = call.get("args")->as_array()[1].get("update");
    if (update != nullptr && update->get("observation") != nullptr && update->get("observation")->get("browser") != nullptr) {
      sent = true;
    }
  }
  EXPECT_TRUE(sent);
  {
    std::lock_guard lock(api->browser_check_context.generation_mutex);
    // The check has noted the route generation it ran under.
    EXPECT_EQ(api->browser_check_context.generation, api->route_generation.load());
  }

  // The quit's step ends the check: its page server no longer answers.
  std::uint16_t port = 0;
  {
    // The port is copied out under the lock because `current` is gone once the check has ended.
    // The block releases the lock before the quit step runs.
    std::lock_guard lock(api->browser_check_context.shared->mutex);
    ASSERT_TRUE(api->browser_check_context.shared->current);
    port = api->browser_check_context.shared->current->port;
  }
  machine_environment().stop_background_checks(*api);
  EXPECT_FALSE(sys::tcp_connect("127.0.0.1", port, sys::deadline_in(std::chrono::seconds(1))).has_value());
  std::lock_guard lock(api->browser_check_context.shared->mutex);
  EXPECT_FALSE(api->browser_check_context.shared->current);
}

}  // namespace
}  // namespace tarvel::api
