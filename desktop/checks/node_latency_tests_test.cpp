#include "desktop/checks/node_latency_tests.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/sync/thread_refusal_test_support.h"
#include "desktop/settings/app_dir.h"
#include "tests/helpers/child_process.h"

namespace tarvel::checks {
namespace {

// A job thread the system will not start leaves the state inactive again, its revision
// raised once more, and answers the system's reason as an I/O error.
TEST(NodeLatencyTests, AJobThreadTheSystemRefusesIsItsErrorAndLeavesTheStateInactive) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer ends a forked child that starts a thread";
#endif
  tarvel::testing::TempDir app;
  std::filesystem::create_directories(app.path() + "/bin");
  std::ofstream(app.path() + "/bin/tarvel-probe-linux-amd64") << "";
  settings::ScopedAppDirOverride folder(app.path());
  auto worker = std::make_shared<LatencyWorker>(std::make_shared<NodeTestsState>());
  json::Object nodes{{"a", json::Object{{"type", "socks5"}}}};
  std::string got = sync::testing::in_child_refusing_threads([&] {
    auto started = start_node_tests(worker, nodes, json::Array{"a"}, [] {});
    if (started) return std::string("started");
    std::lock_guard lock(worker->state->mutex);
    return fmt::format("{}: {} | active {} | revision {}", settings::error_code(started.error()),
                       started.error().message, json::py_json_dumps(*worker->state->document.get("active"), {}),
                       worker->state->revision);
  });
  EXPECT_EQ(got, fmt::format("io_error: {} | active false | revision 2", std::strerror(EAGAIN)));
}

}  // namespace
}  // namespace tarvel::checks
