// The staged probe ends quietly on a termination notice, with its input still open.
#include <signal.h>

#include <gtest/gtest.h>

#include "common/sys/process.h"

namespace tarvel::testing {
namespace {

// Starts the probe once for SIGTERM and once for SIGINT, gets one answer out of it, sends the
// signal, and expects no further output and exit code 0. The input pipe stays open throughout, so
// end of input cannot be what stops the probe.
const std::string kProbe = std::string(TARVEL_STAGE_DIR) + "/bin/tarvel-probe-linux-amd64";

// Reads byte by byte so that nothing past the newline is taken: whatever follows must still turn
// up in `rest`.
std::string readLine(sys::PipeEnd& out) {
  std::string line;
  char c = 0;
  while (true) {
    auto n = out.read(&c, 1);
    if (!n || *n == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

TEST(ProbeProgram, EndsOnInterruptAndTermination) {
  for (int signal : {SIGTERM, SIGINT}) {
    sys::Command cmd;
    cmd.program = kProbe;
    sys::SpawnOptions options;
    options.stdin_mode = sys::Stdio::Pipe;
    options.stdout_mode = sys::Stdio::Pipe;
    options.stderr_mode = sys::Stdio::Pipe;
    options.kill_on_close = true;
    auto child = sys::spawn(cmd, options);
    ASSERT_TRUE(child);
    sys::PipeEnd in = child->take_stdin();
    sys::PipeEnd out = child->take_stdout();
    ASSERT_TRUE(in.write_all("{\"op\":\"what\",\"id\":\"x\"}\n"));
    // The answer shows that the probe is up and reading before the signal goes out.
    EXPECT_EQ(readLine(out), "{\"kind\":\"error\",\"id\":\"x\",\"detail\":\"未知测速命令\"}");
    ASSERT_EQ(::kill(static_cast<pid_t>(child->id()), signal), 0);
    std::string rest;
    EXPECT_TRUE(out.read_to_end(rest));
    EXPECT_EQ(rest, "");
    auto code = child->wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << signal;
  }
}

}  // namespace
}  // namespace tarvel::testing
