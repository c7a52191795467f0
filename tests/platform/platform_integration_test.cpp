// Several real processes at once: tied children of a killed parent, the single-instance
// lock between processes, and the owners of real listening sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/sys/process.h"
#include "desktop/platform/port_owners.h"
#include "desktop/platform/single_instance.h"
#include "tests/helpers/scoped_env.h"
#include "tests/platform/process_watch.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Reaped;

// Starts real child processes and checks from outside what becomes of them, of the lock they take
// and of the ports they listen on. A child's first output line says that it is set up, so a test
// reads that line before it kills the child or looks anything up. Closing a child's input is the
// gentle end for those that hold on until it ends. Reaped kills and collects what is left when a
// test leaves its scope, also after a failed assertion.
const std::string kHelper = std::string(TARVEL_TOOLS_DIR) + "/tarvel-platform-helper";

// ASSERT cannot be used in a function that returns a value, so a failed spawn is recorded and a
// default-made Process is returned in place of a child.
Reaped start(const std::string& program, std::vector<std::string> args) {
  sys::SpawnOptions o;
  o.stdin_mode = sys::Stdio::Pipe;
  o.stdout_mode = sys::Stdio::Pipe;
  auto p = sys::spawn({program, std::move(args), false, {}, {}}, o);
  EXPECT_TRUE(p) << program << ": " << p.error().text();
  return Reaped(p ? std::move(*p) : sys::Process());
}

struct Helper {
  // Declared before the pipe ends, so it is filled before the constructor's body takes them and
  // destroyed after them.
  Reaped process;
  sys::PipeEnd in;
  sys::PipeEnd out;

  explicit Helper(std::vector<std::string> args) : process(start(kHelper, std::move(args))) {
    in = process->take_stdin();
    out = process->take_stdout();
  }
  // Blocks until a whole line or the pipe's end. "<ended>" is neither "won" nor "lost" and does
  // not parse as a pid, so a helper that died early fails the caller's assertion.
  std::string line() { return testing::read_line(out).value_or("<ended>"); }
};

std::string unique_name(const char* what) {
  return std::string("Tarvel.Test.") + what + "." + std::to_string(sys::current_process_id()) + "." +
         std::to_string(Clock::now().time_since_epoch().count());
}

TEST(KillOnClose, TiedChildrenDieWithTheirParent) {
  enum class End { Killed, Exited };
  for (End end : {End::Killed, End::Exited}) {
    Helper helper({"bound"});
    std::istringstream pids(helper.line());
    std::uint32_t first = 0, second = 0, loose = 0;
    ASSERT_TRUE(pids >> first >> second >> loose);
    // These are the helper's children, so this process cannot wait for them, only signal them by
    // pid. Without this the loose one would sleep on for its 30 seconds.
    testing::KillOnExit cleanup{{first, second, loose}};
    for (std::uint32_t pid : {first, second, loose}) {
      ASSERT_TRUE(testing::running(pid)) << pid;
      EXPECT_EQ(testing::proc_state(pid)->parent, helper.process->id());
    }

    if (end == End::Killed) {
      ASSERT_TRUE(helper.process->kill());
    } else {
      helper.in.close();
    }
    // A death by signal 9 is reported as 128 + 9 = 137, a normal end as 0. A failed wait becomes
    // -1 and matches neither.
    EXPECT_EQ(helper.process->wait().value_or(-1), end == End::Killed ? 128 + 9 : 0);
    EXPECT_TRUE(testing::ends_within(first, 1000ms)) << "first tied child outlived its parent";
    EXPECT_TRUE(testing::ends_within(second, 1000ms)) << "second tied child outlived its parent";
    // The one started without the tie stays: the parent's end alone does not kill.
    EXPECT_TRUE(testing::running(loose));
  }
}

// The locks, this process's and the helpers', live in a runtime folder of the test's own.
class SingleInstance : public ::testing::Test {
 protected:
  // The XDG rules want a runtime folder that its owner alone can enter, mode 0700.
  SingleInstance() { std::filesystem::permissions(runtime_.path(), std::filesystem::perms::owner_all); }

  testing::TempDir runtime_;
  testing::ScopedEnv runtime_variable_{"XDG_RUNTIME_DIR", runtime_.path()};
};

TEST_F(SingleInstance, ExactlyOneOfTwoProcessesWins) {
  for (int round = 0; round < 3; ++round) {
    const std::string name = unique_name("race");
    Helper a({"instance", name, "0"});
    // With a wait of 0 the loser answers at once and exits 0; the winner holds the lock until its
    // input ends or it is killed.
    Helper b({"instance", name, "0"});
    std::string ra = a.line();
    std::string rb = b.line();
    ASSERT_TRUE((ra == "won" && rb == "lost") || (ra == "lost" && rb == "won")) << ra << " " << rb;
    Helper& winner = ra == "won" ? a : b;
    Helper& loser = ra == "won" ? b : a;
    EXPECT_EQ(loser.process->wait().value_or(-1), 0);

    // Still held: this process loses too.
    EXPECT_EQ(platform::acquire_instance_lock(name, 0).state, platform::InstanceTake::State::held);
    ASSERT_TRUE(winner.process->kill());
    (void)winner.process->wait();
    // Started after the killed winner has been collected: with a wait of 0, a lock still held
    // would make it answer "lost".
    Helper next({"instance", name, "0"});
    EXPECT_EQ(next.line(), "won");
  }
}

TEST_F(SingleInstance, WaitingTakerGetsTheNameSoonAfterTheHolderDies) {
  const std::string name = unique_name("wait");
  Helper holder({"instance", name, "0"});
  ASSERT_EQ(holder.line(), "won");
  auto started = Clock::now();
  Helper waiter({"instance", name, "15"});
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(holder.process->kill());
  auto killed = Clock::now();
  EXPECT_EQ(waiter.line(), "won");
  auto answered = Clock::now();
  EXPECT_GE(answered - started, 700ms);
  // Counted from the kill and far below the waiter's 15 seconds, so the name must pass on during
  // the wait, not at its end.
  EXPECT_LT(answered - killed, 1500ms);
}

// A python3 listener; its first line names the port.
struct Listener {
  Reaped process;
  sys::PipeEnd in;
  sys::PipeEnd out;
  std::string first_line;

  // Reading the line here means that a Listener, once made, is already listening, or has ended and
  // left first_line empty.
  explicit Listener(std::vector<std::string> args) : process(start(TARVEL_PYTHON, std::move(args))) {
    in = process->take_stdin();
    out = process->take_stdout();
    first_line = testing::read_line(out).value_or("");
  }
};

// For "... port 41234 (..." and the word " port " it gives 41234, as stoul stops at the first
// character that is no digit. A line without the word gives 0, which no listening socket has.
std::uint16_t port_after(const std::string& line, const std::string& word) {
  std::size_t at = line.find(word);
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoul(line.substr(at + word.size())));
}

TEST(PortOwners, NamesTheHttpServerOnLoopback) {
  for (std::string address : {"127.0.0.1", "::1"}) {
    testing::TempDir dir;
    // -u keeps Python from buffering the line that names the port; port 0 lets the kernel pick a
    // free one.
    Listener server({"-u", "-m", "http.server", "0", "--bind", address, "--directory", dir.path()});
    std::uint16_t port = port_after(server.first_line, " port ");
    ASSERT_NE(port, 0) << server.first_line;
    const std::uint32_t pid = server.process->id();

    auto owners = platform::tcp_port_owners({port, 1});
    ASSERT_TRUE(owners) << owners.error().message;
    ASSERT_EQ(owners->size(), 1u) << address;
    const platform::PortOwner& owner = owners->front();
    EXPECT_EQ(owner.address, address);
    EXPECT_EQ(owner.pid, pid);
    EXPECT_EQ(owner.port, port);
    EXPECT_TRUE(owner.process.starts_with("python3")) << owner.process;
    EXPECT_EQ(owner.process, platform::process_name_of(platform::process_image_path(pid)));

    ASSERT_TRUE(server.process->kill());
    (void)server.process->wait();
    auto after = platform::tcp_port_owners({port});
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty()) << address;
  }
}

// IPV6_V6ONLY lets the second socket share the first one's port number; if that number is taken on
// IPv6, both are closed and a new pair is tried. The third socket has it off, since only then can
// it bind an IPv4-mapped address.
TEST(PortOwners, OneEntryPerSocketInPortPidAddressOrder) {
  // The IPv4 and IPv6 any-addresses on one port, and an IPv4-mapped IPv6 listener.
  const char* script =
      "import socket, sys\n"
      "for attempt in range(20):\n"
      "    s4 = socket.socket(socket.AF_INET); s4.bind(('0.0.0.0', 0)); port = s4.getsockname()[1]\n"
      "    s6 = socket.socket(socket.AF_INET6); s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
      "    try:\n"
      "        s6.bind(('::', port)); break\n"
      "    except OSError:\n"
      "        s4.close(); s6.close()\n"
      "m = socket.socket(socket.AF_INET6); m.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
      "m.bind(('::ffff:127.0.0.1', 0))\n"
      "for s in (s4, s6, m): s.listen()\n"
      "print('ports', port, m.getsockname()[1], flush=True)\n"
      "sys.stdin.read()\n";
  Listener listener({"-c", script});
  std::istringstream words(listener.first_line);
  std::string tag;
  unsigned shared = 0, mapped = 0;
  ASSERT_TRUE(words >> tag >> shared >> mapped) << listener.first_line;
  const std::uint32_t pid = listener.process->id();
  const std::string name = platform::process_name_of(platform::process_image_path(pid));

  auto owners = platform::tcp_port_owners({static_cast<std::uint16_t>(mapped), static_cast<std::uint16_t>(shared)});
  ASSERT_TRUE(owners) << owners.error().message;
  std::vector<platform::PortOwner> expected = {
      {"0.0.0.0", name, pid, static_cast<std::uint16_t>(shared)},
      {"::", name, pid, static_cast<std::uint16_t>(shared)},
      {"::ffff:127.0.0.1", name, pid, static_cast<std::uint16_t>(mapped)},
  };
  // Which of the two kernel-chosen ports is lower changes from run to run, so the expected entries
  // are sorted by the same rule instead of being written down in order.
  platform::sort_port_owners(expected);
  EXPECT_EQ(*owners, expected);
  listener.in.close();
  EXPECT_EQ(listener.process->wait().value_or(-1), 0);
}

}  // namespace
}  // namespace tarvel
