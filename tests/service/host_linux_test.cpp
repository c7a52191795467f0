// The service program's own modes (version, self-check, register, stop, remove) and the
// host around the run body, in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/json/reader.h"
#include "tests/service/service_tree.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the service program as a command in its different modes and checks the exit code, the text
// and what is left behind: the status file, the registration record, the filter table and the
// socket. Modes builds the command lines around one ServiceTree and reads the service's own status
// back, while gone confirms through /proc that a process has really ended. A changed configuration
// has to be written before the mode that reads it is run. Conditions that take time are polled
// here every 50 ms, with a last look after the limit.
bool within(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// An ended process that its parent has not yet collected still has a /proc entry with state Z, so
// it counts as gone, as does a pid without an entry.
bool gone(std::uint64_t pid) {
  std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
  return stat.empty() || stat.find(") Z") != std::string::npos;
}

// Text that is not JSON gives a null value, so callers check is_object() before looking for
// members.
json::Value parsed(const std::string& text) {
  auto v = json::parse_json_text(text);
  return v ? *v : json::Value();
}

// The service program run in a mode, with the tree's machine configuration.
class Modes : public ::testing::Test {
 protected:
  // Runs through env so that the configuration path is set for this command alone. An empty
  // program means the installed one; another path lets a test run a copy from elsewhere.
  RunResult mode(const std::vector<std::string>& args, const std::string& program = "",
                 const std::vector<std::string>& env = {}, Streams streams = Streams::output_and_error) {
    std::vector<std::string> argv = {"/usr/bin/env", "TARVEL_SERVICE_CONFIG=" + tree.configFile()};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(program.empty() ? tree.app() + "/TarvelTunService" : program);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, "", 60s, streams);
  }
  json::Value status() const { return parsed(readFile(tree.statusFile())); }
  // Gives 0 if the file is missing, is not an object or has no pid, so callers must treat 0 as no
  // process.
  std::uint64_t statusPid() const {
    json::Value s = status();
    return s.is_object() && s.as_object().find("pid") != nullptr ? s.as_object().find("pid")->as_u64() : 0;
  }
  std::string registration() const { return tree.root() + "/scm/TarvelTunService.json"; }
  void TearDown() override {
    // A service this test registered runs detached from it.
    if (std::uint64_t pid = statusPid(); pid != 0 && !gone(pid) && pid != static_cast<std::uint64_t>(::getpid())) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ServiceTree tree;
};

TEST_F(Modes, VersionAndRefusedArguments) {
  RunResult version = mode({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.output,
            R"({"arch":"amd64","os":"linux","protocol":2,"runtime":"gcc","service":"TarvelTunService","version":"0.15.45"})"
            "\n");
  // Two arguments are refused even if both are empty, although a single empty one runs the
  // service. Mode names must match exactly, so another letter case or missing dashes give the
  // second message.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--version", "--stop"}, "未知参数\n"},
      {{"", ""}, "未知参数\n"},
      {{"--Register"}, "未知的服务操作\n"},
      {{"register"}, "未知的服务操作\n"},
  };
  for (const Case& c : cases) {
    RunResult r = mode(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.output, c.error) << c.args[0];
    // The text goes to standard error alone.
    EXPECT_EQ(mode(c.args, "", {}, Streams::error_only).output, c.error) << c.args[0];
  }
}

TEST_F(Modes, SelfCheckTestsBothConfigurationsAndLeavesNoFolder) {
  const std::string temp = tree.root() + "/tmp";
  fs::create_directories(temp);
  // A temporary folder of its own makes anything the self-check leaves behind visible, after
  // success and after failure.
  RunResult ok = mode({"--self-check"}, "", {"TMPDIR=" + temp});
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  EXPECT_EQ(ok.output, R"({"core_config":true,"guard_config":true,"protocol":2,"runtime":"gcc","service":"TarvelTunService"})" "\n");
  EXPECT_TRUE(fs::is_empty(temp));

  // This core fails only when -t is among its arguments, and otherwise sleeps. The failure
  // therefore comes from the configuration test, and its printed line has to appear in the
  // service's message.
  tree.replaceCore("#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = -t ] && { echo 'proxy 0: bad'; exit 1; }; done\nexec sleep 60\n");
  RunResult bad = mode({"--self-check"}, "", {"TMPDIR=" + temp});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(bad.output.starts_with("内核配置自检失败：proxy 0: bad\n (exit status 1)")) << bad.output;
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(Modes, RegisterRunsTheInstalledServiceAndStopAndRemoveUndoIt) {
  // Registration compares the program's own folder with install_root, so the tree's folder has to
  // be configured first.
  tree.configure(ownSession(), fmt::format(R"("install_root": "{}")", tree.app()));
  // A copy elsewhere registers nothing.
  const std::string copy = tree.root() + "/elsewhere/TarvelTunService";
  fs::create_directories(fs::path(copy).parent_path());
  fs::copy_file(tree.app() + "/TarvelTunService", copy);
  RunResult refused = mode({"--register"}, copy);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.output, "请从 " + tree.app() + " 中的正式安装位置注册服务\n");
  EXPECT_FALSE(fs::exists(registration()));

  RunResult registered = mode({"--register"});
  ASSERT_EQ(registered.exit_code, 0) << registered.output;
  json::Value record = parsed(readFile(registration()));
  ASSERT_TRUE(record.is_object()) << readFile(registration());
  const auto& r = record.as_object();
  EXPECT_EQ(*r.find("start_type"), json::Value(std::uint64_t{2}));
  EXPECT_EQ(*r.find("image_path"), json::Value(tree.app() + "/TarvelTunService"));
  EXPECT_EQ(*r.find("display_name"), json::Value("Tarvel TUN Service"));
  const auto& recovery = r.find("recovery")->as_object();
  std::vector<std::uint64_t> delays;
  for (const auto& a : recovery.find("actions")->as_array()) delays.push_back(a.as_object().find("delay_ms")->as_u64());
  // The restarts wait 2 s, 10 s and 60 s in that order, and the count starts again after 86400 s,
  // which is one day.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{2000, 10000, 60000}));
  EXPECT_EQ(*recovery.find("reset_seconds"), json::Value(std::uint64_t{86400}));
  EXPECT_NE(readFile(tree.root() + "/scm/TarvelTunService.service").find("\nRestart=on-failure\n"), std::string::npos);

  json::Value s = status();
  ASSERT_TRUE(s.is_object());
  // Read without polling: --register returns only when the service reports that it is running.
  EXPECT_EQ(*s.as_object().find("state"), json::Value(std::uint64_t{4}));
  const std::uint64_t pid = statusPid();
  std::error_code ec;
  // The exe link names the program really running under that pid. The error code keeps a vanished
  // process from throwing and leaves an empty path, which fails the comparison.
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec), fs::path(tree.app() + "/TarvelTunService"));
  EXPECT_TRUE(tree.pipe({R"({"op":"hello"})"}).output.starts_with(R"({"value":{"ops":)"));
  // A second registration updates it in place and keeps the running service.
  EXPECT_EQ(mode({"--register"}).exit_code, 0);
  EXPECT_EQ(statusPid(), pid);

  // The guard's policy and filters, for --remove to take the filters and keep the policy.
  const std::string locked = tree.root() + "/Locked.exe";
  // The bound program has to exist before the policy is set; its contents do not matter, as it is
  // not run.
  std::ofstream(locked) << "x";
  const std::string policy = R"({"account":"","bindings":[{"kind":"path","process":")" + locked +
                             R"(","route":"R1"}],"rules":[{"kind":"DOMAIN","value":"service.test","target":"R1"}]})";
  ASSERT_NE(tree.pipe({R"({"op":"guard_set","spec":)" + policy + "}"}).output.find(R"("wfp_apps":1)"), std::string::npos);

  RunResult stopped = mode({"--stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
  EXPECT_EQ(*status().as_object().find("state"), json::Value(std::uint64_t{1}));
  EXPECT_TRUE(within([&] { return gone(pid); }, 5s));
  // pgrep exits with 1 when no process matches, so no core of this tree has outlived the service.
  EXPECT_EQ(run_command({"pgrep", "-f", tree.app() + "/core/mihomo"}).exit_code, 1);
  // Stopping leaves the filters in place, so the bound program stays blocked while the service is
  // down. Only --remove clears them.
  EXPECT_NE(readFile(tree.filterTable()).find(locked), std::string::npos);

  RunResult removed = mode({"--remove"});
  EXPECT_EQ(removed.exit_code, 0) << removed.output;
  EXPECT_FALSE(fs::exists(registration()));
  json::Value table = parsed(readFile(tree.filterTable()));
  ASSERT_TRUE(table.is_object());
  for (const char* member : {"providers", "sublayers", "filters"}) {
    EXPECT_TRUE(table.as_object().find(member)->as_array().empty()) << member;
  }
  EXPECT_EQ(readFile(tree.sessions() + "/guard/policy.json"), policy);

  // Nothing registered: --stop has nothing to do, --remove still clears the filters.
  EXPECT_EQ(mode({"--stop"}).exit_code, 0);
  RunResult again = mode({"--remove"});
  EXPECT_EQ(again.exit_code, 0) << again.output;
}

TEST_F(Modes, AnEmptyArgumentRunsTheServiceAndAFailedStartEndsTheRegistration) {
  auto service = ChildProcess::start(
      {"/usr/bin/env", "TARVEL_SERVICE_CONFIG=" + tree.configFile(), tree.app() + "/TarvelTunService", ""});
  ASSERT_TRUE(service);
  // Only the start of the file is compared, because the pid that follows differs from run to run.
  EXPECT_TRUE(within([&] { return readFile(tree.statusFile()).starts_with(R"({"state":4,)"); }, 5s)) << service->output();
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait(15s), 0);

  // A service that stops by itself while --register waits for it.
  tree.configure(ownSession(), fmt::format(R"("install_root": "{}")", tree.app()));
  fs::remove_all(tree.sessions());
  // The service refuses a sessions folder that is a link, which makes it end at once. The real
  // folder is removed first, since the link could not be made over it.
  fs::create_directory_symlink(tree.root(), tree.sessions());
  auto begun = std::chrono::steady_clock::now();
  RunResult r = mode({"--register"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "Tarvel 服务启动失败\n");
  // Shows that --register notices the early end and does not wait on for a service that will not
  // come up.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
}

TEST_F(Modes, AnUnsafeSessionsFolderStopsTheServiceAtStart) {
  const std::string elsewhere = tree.root() + "/elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"symbolic link", [&] { fs::create_directory_symlink(elsewhere, tree.sessions()); }},
      {"group-writable", [&] {
         // The mode is set separately because the umask would take the group's write bit from a
         // newly made folder.
         fs::create_directories(tree.sessions());
         ::chmod(tree.sessions().c_str(), 0770);
       }},
  };
  for (const Case& c : cases) {
    // Clears the previous case. For a link this removes the link itself and not the folder it
    // leads to.
    fs::remove_all(tree.sessions());
    c.make();
    EXPECT_FALSE(tree.start()) << c.name;
    EXPECT_EQ(tree.process().wait(10s), 1) << c.name;
    json::Value s = status();
    ASSERT_TRUE(s.is_object()) << c.name;
    EXPECT_EQ(*s.as_object().find("state"), json::Value(std::uint64_t{1})) << c.name;
    EXPECT_EQ(*s.as_object().find("exit_code"), json::Value(std::uint64_t{1})) << c.name;
  }
}

TEST_F(Modes, AnotherConsoleUserEndsTheConnectionAndGetsTheSocket) {
  ASSERT_TRUE(tree.start());
  const std::string release = tree.root() + "/release";
  // The tool says hello, keeps its connection until the release file exists and then says hello
  // again on the same connection.
  auto held = ChildProcess::start(tree.pipeCommand({R"({"op":"hello"})", "wait=" + release, R"({"op":"hello"})"}));
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->wait_for_output(R"({"value":)", 10s));
  // The socket's name is gone while a client is served, so a name seen later belongs to a new
  // instance.
  ASSERT_TRUE(within([&] { return !fs::exists(tree.socket()); }, 2s));
  tree.configure(ownSession(), "", kConsoleUid - 1);
  // The connection ends and the next instance is made for the new user.
  EXPECT_TRUE(within(
      [&] {
        struct stat st{};
        return ::lstat(tree.socket().c_str(), &st) == 0 && st.st_uid == kConsoleUid - 1;
      },
      3s));
  // Released only after the new socket has appeared. The second hello then meets a closed
  // connection, and the tool has to exit with 1.
  std::ofstream(release) << "";
  EXPECT_EQ(held->wait(10s), 1);
}

}  // namespace
}  // namespace tarvel::testing
