#include "desktop/shell/process_setup.h"

#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <string>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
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
    prepare_process(nullptr);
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

// Set before the start, whatever their value, none is left for GTK, GIO, GStreamer or iconv
// to read; a variable whose name only begins like one is kept. (Without arguments to start
// again with, as when that start fails, the process goes on without them.)
TEST(PrepareProcess, ClearsTheModuleVariables) {
  const char* names[] = {"GTK_MODULES", "GTK3_MODULES", "GTK_PATH", "GTK_IM_MODULE_FILE", "GTK_EXE_PREFIX",
                         "GIO_EXTRA_MODULES", "GIO_MODULE_DIR", "GDK_PIXBUF_MODULE_FILE", "GST_PLUGIN_PATH",
                         "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0", "GCONV_PATH"};
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const char* name : names) ::setenv(name, "/tmp/x.so", 1);
    ::setenv("GTK_MODULES_KEPT", "1", 1);
    prepare_process(nullptr);
    int left = 0;
    for (const char* name : names) left += ::getenv(name) != nullptr;
    ::_exit(left == 0 && ::getenv("GTK_MODULES_KEPT") != nullptr ? 0 : 10 + left);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "variables left: " << WEXITSTATUS(status) - 10;
}

// The environment a process was started with is what /proc/PID/environ shows (and what the
// TUN service reads), and unsetenv leaves it as it was: with a module variable set the
// program starts itself again, and the new start's own environment holds none of them.
TEST(PrepareProcess, StartsAgainWithoutTheModuleVariables) {
  if (::getenv("TARVEL_SETUP_STARTED_AGAIN") != nullptr) {
    std::ifstream in("/proc/self/environ", std::ios::binary);
    std::string environ_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(environ_text.find("GTK_MODULES="), std::string::npos);
    EXPECT_EQ(environ_text.find("GCONV_PATH="), std::string::npos);
    EXPECT_NE(environ_text.find("TARVEL_SETUP_STARTED_AGAIN=1"), std::string::npos);
    return;
  }
  for (bool with_variable : {true, false}) {
    SCOPED_TRACE(with_variable ? "a module variable set" : "none set");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ends[0]);
      if (with_variable) {
        ::setenv("GTK_MODULES", "/tmp/x.so", 1);
        ::setenv("GCONV_PATH", "/tmp", 1);
      }
      ::setenv("TARVEL_SETUP_STARTED_AGAIN", "1", 1);
      std::string filter = "--gtest_filter=PrepareProcess.StartsAgainWithoutTheModuleVariables";
      char self[] = "process-setup-test";
      char* args[] = {self, filter.data(), nullptr};
      prepare_process(args);
      // Not started again: says so to the parent.
      (void)!::write(ends[1], "n", 1);
      ::_exit(0);
    }
    ::close(ends[1]);
    char mark = 0;
    bool went_on = ::read(ends[0], &mark, 1) == 1;
    ::close(ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(went_on, !with_variable);
  }
}

}  // namespace
}  // namespace tarvel::shell
