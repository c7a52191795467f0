// The desktop's pipe client (through tarvel-platform installed as the desktop program)
// against the real service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/sys/service_manager.h"
#include "tests/service/service_tree.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service tree with tarvel-platform as its desktop program, and an endpoints file
// that points the desktop at the tree's socket and service registry.
struct DesktopTree {
  ServiceTree tree;
  std::string endpoints = tree.root() + "/endpoints.json";

  DesktopTree() {
    fs::remove(tree.app() + "/Tarvel");
    fs::copy_file(std::string(TARVEL_TOOLS_DIR) + "/tarvel-platform", tree.app() + "/Tarvel");
    std::ofstream(endpoints) << R"({"run_dir": ")" << tree.runDir() << R"(", "service_manager_dir": ")" << tree.root()
                             << R"(/scm"})";
    fs::permissions(endpoints, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
  }
  bool start() {
    if (!tree.start()) return false;
    sys::FileServiceManager scm(tree.root() + "/scm");
    return scm.register_service("TarvelTunService", tree.app() + "/TarvelTunService").has_value();
  }
  std::vector<std::string> desktop(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/env", "TARVEL_TEST_ENDPOINTS=" + endpoints, "setpriv", "--reuid=65534",
                                     "--regid=65534", "--clear-groups", tree.app() + "/Tarvel"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  RunResult run(const std::vector<std::string>& args, const std::string& input = {}) const {
    return run_command(desktop(args), input, 30s);
  }
};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(DesktopClient, CallsAndSessionOnTheRealService) {
  DesktopTree d;
  ASSERT_TRUE(d.start());
  EXPECT_EQ(first_line(d.run({"pipe", "status"}).output), "running");

  RunResult policy = d.run({"pipe", "call", "service_policy"});
  EXPECT_EQ(policy.exit_code, 0) << policy.output;
  EXPECT_TRUE(policy.output.starts_with(R"({"guard_switch":true,"mail_verdict":true,)")) << policy.output;

  // Refusals keep the session; every request on it is answered in order of arrival.
  RunResult session = d.run({"pipe", "session"}, "guard_status\nwait\nreload\nwait\nnope\nwait\nservice_policy\n");
  EXPECT_EQ(session.exit_code, 0) << session.output;
  EXPECT_NE(session.output.find("2 error action_refused 服务内核已停止\n"), std::string::npos) << session.output;
  EXPECT_NE(session.output.find("3 error action_refused 服务内核已停止\n"), std::string::npos) << session.output;
  EXPECT_NE(session.output.find("4 {\"guard_switch\":true"), std::string::npos) << session.output;
  EXPECT_NE(session.output.find("1 {"), std::string::npos) << session.output;
}

TEST(DesktopClient, OneConnectionAtATimeAndOnlyTheService) {
  DesktopTree d;
  ASSERT_TRUE(d.start());
  // A session holds the only pipe instance: a call meanwhile is refused after its 3 s.
  auto holder = ChildProcess::start(d.desktop({"pipe", "session"}), "sleep 5000\n");
  ASSERT_TRUE(holder);
  std::this_thread::sleep_for(500ms);
  auto started = std::chrono::steady_clock::now();
  RunResult busy = d.run({"pipe", "call", "guard_status"});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(first_line(busy.output), "error io_error 无法连接 Tarvel TUN 服务，请检查服务状态。");
  EXPECT_GE(took, 3s);
  EXPECT_EQ(holder->wait(15s), 0) << holder->output();

  // The same socket served by a process that is not the registered service.
  sys::FileServiceManager scm(d.tree.root() + "/scm");
  ASSERT_TRUE(scm.report_status("TarvelTunService", {sys::kServiceRunning, 1, 0}));
  EXPECT_EQ(first_line(d.run({"pipe", "call", "guard_status"}).output), "error io_error 无法确认 Tarvel TUN 服务身份。");
}

}  // namespace
}  // namespace tarvel::testing
