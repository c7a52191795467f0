#include <signal.h>
#include <sys/prctl.h>

#include "desktop/shell/process_setup.h"

namespace tarvel::shell {

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  // Not dumpable: /proc/PID/fd, mem and environ, and ptrace, are closed to the user's
  // other processes. A program this one starts is dumpable again once it has exec'd.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace tarvel::shell
