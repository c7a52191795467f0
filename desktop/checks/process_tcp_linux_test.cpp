#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/sys/socket.h"
#include "desktop/checks/process_tcp.h"
#include "tests/helpers/child_process.h"

extern char** environ;

namespace tarvel::checks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the program with an established loopback connection to `port` as its standard
// input, so that a Claude-looking process holds a TCP socket for its short life.
pid_t start_with_connection(const std::string& program, std::uint16_t port, const std::string& seconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_t pid = -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDIN_FILENO);
    std::string name = "sleep";
    std::string length = seconds;
    char* argv[] = {name.data(), length.data(), nullptr};
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ::close(fd);
  return pid;
}

// The connection sample reads /proc while Claude-looking processes holding TCP sockets
// start and end under it: every round answers, none throws, for 20 s.
TEST(ProcessTcpSample, SurvivesProcessesThatEndWhileTheyAreRead) {
  testing::TempDir dir;
  const fs::path program = fs::path(dir.path()) / "claude-code" / "sleep";
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  auto listener = sys::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = listener->port();

  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::jthread acceptor([&] {
    std::vector<sys::Socket> held;
    while (!done.load()) {
      auto accepted = listener->accept(sys::deadline_in(100ms));
      if (accepted) held.push_back(std::move(*accepted));
      if (held.size() > 64) held.erase(held.begin(), held.begin() + 32);
    }
  });
  std::jthread churn([&] {
    std::mt19937 random(7);
    // Most end within milliseconds, while they are read; some live long enough to be seen.
    std::uniform_int_distribution<int> brief(1, 30);
    std::uniform_int_distribution<int> longer(200, 600);
    std::vector<pid_t> alive;
    while (!done.load()) {
      while (alive.size() < 24) {
        int millis = started % 4 == 0 ? longer(random) : brief(random);
        pid_t pid = start_with_connection(program.string(), port, fmt::format("0.{:03}", millis));
        if (pid <= 0) break;
        alive.push_back(pid);
        ++started;
      }
      std::erase_if(alive, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
      std::this_thread::sleep_for(2ms);
    }
    for (pid_t pid : alive) ::waitpid(pid, nullptr, 0);
  });

  int rounds = 0;
  int seen = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    ProcessTcpSample sample;
    ASSERT_NO_THROW(sample = sample_process_tcp());
    EXPECT_NE(sample.status, ProcessTcpSample::Status::failed) << sample.error;
    seen += static_cast<int>(sample.connections.size());
    // The runtimes' arguments are read as well, from processes that may just have ended.
    auto processes = list_system_processes();
    ASSERT_TRUE(processes.has_value());
    for (const ProcessEntry& entry : *processes) ASSERT_NO_THROW((void)read_process_arguments(entry.pid));
    ++rounds;
  }
  done = true;
  churn.join();
  acceptor.join();
  EXPECT_GT(started.load(), 100);
  EXPECT_GT(seen, 0) << rounds << " rounds";
}

// npm links <prefix>/bin/claude to the package's cli.js, and the runtime is started with the
// link as its script: an interpreter copied as "node" plays it, the script a shell loop.
TEST(ProcessTcpClassify, ARuntimeWhoseScriptIsNpmsLinkToCliJsIsClaude) {
  testing::TempDir dir;
  const fs::path prefix = fs::canonical(dir.path());
  const fs::path package = prefix / "lib/node_modules/@anthropic-ai/claude-code";
  fs::create_directories(package);
  fs::create_directories(prefix / "bin");
  {
    std::ofstream(package / "cli.js") << "echo started\nwhile :; do sleep 1; done\n";
    std::ofstream(prefix / "other.js") << "echo started\nwhile :; do sleep 1; done\n";
  }
  fs::create_symlink("../lib/node_modules/@anthropic-ai/claude-code/cli.js", prefix / "bin/claude");
  fs::create_symlink("../other.js", prefix / "bin/other");
  fs::copy_file("/bin/sh", prefix / "node");
  fs::permissions(prefix / "node", fs::perms::owner_all);
  const std::string in_prefix = "cd '" + prefix.string() + "' && exec ./node ";
  struct Case {
    std::vector<std::string> argv;
    ProcessMatch match;
  } cases[] = {
      {{(prefix / "node").string(), (prefix / "bin/claude").string()}, ProcessMatch::yes},
      {{"/bin/sh", "-c", in_prefix + "bin/claude"}, ProcessMatch::yes},
      {{"/bin/sh", "-c", in_prefix + "bin/other"}, ProcessMatch::no},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto child = testing::ChildProcess::start(c.argv);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->wait_for_output("started", 10s)) << child->output();
    ProcessEntry entry{"node", (prefix / "node").string(), static_cast<std::uint32_t>(child->pid())};
    EXPECT_EQ(classify_claude_process(entry), c.match);
    child->kill();
  }
}

}  // namespace
}  // namespace tarvel::checks
