#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "desktop/shell/process_setup.h"

namespace tarvel::shell {

namespace {

// GTK, GIO, GdkPixbuf, GStreamer and iconv load the modules these name, into this process and
// into the web views' processes that inherit its environment.
constexpr const char* kModuleVariables[] = {
    "GTK_MODULES", "GTK3_MODULES", "GTK_PATH", "GTK_IM_MODULE_FILE", "GTK_EXE_PREFIX",
    "GIO_EXTRA_MODULES", "GIO_MODULE_DIR", "GDK_PIXBUF_MODULE_FILE",
    "GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0",
    "GCONV_PATH"};

}  // namespace

void prepare_process(char** argv) {
  // Before any library has read them.
  bool any_set = false;
  for (const char* name : kModuleVariables) {
    if (::getenv(name) != nullptr) any_set = true;
    ::unsetenv(name);
  }
  // Once, with the same program and arguments; should the start fail, this process goes on
  // without the variables, and only the TUN service turns it away.
  if (any_set && argv != nullptr && argv[0] != nullptr) ::execv("/proc/self/exe", argv);
  ::signal(SIGPIPE, SIG_IGN);
  // Not dumpable: /proc/PID/fd, mem and environ, and ptrace, are closed to the user's
  // other processes. A program this one starts is dumpable again once it has exec'd.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace tarvel::shell
