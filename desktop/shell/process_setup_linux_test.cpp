#include "desktop/shell/process_setup.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvel::shell {
namespace {

// In a child of its own, so this test process keeps its settings: after the call the
// process is not dumpable and ignores SIGPIPE, so a write to a closed pipe fails with EPIPE.
TEST(PrepareProcess, TheProcessIsNotDumpableAndSurvivesAWriteToAClosedPipe) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    prepare_process();
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(10);
    ::close(ends[0]);
    bool failed_with_epipe = ::write(ends[1], "x", 1) < 0 && errno == EPIPE;
    int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    ::_exit(failed_with_epipe ? (dumpable == 0 ? 0 : 11) : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarvel::shell
