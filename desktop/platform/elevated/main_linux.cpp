// tarvel-elevated ACTION [ARG...]: run as root through pkexec. Refuses unless root, refuses
// actions and arguments it does not know, ends with its parent, and reports the outcome
// as its last output line "exit N". Without that line the caller sees a refusal or a fault.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/platform/elevated/actions.h"

int main(int argc, char** argv) {
  pid_t parent = ::getppid();
  // Killed with the elevator: a time-out on the unprivileged side ends the work here too.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) return 3;
  if (::geteuid() != 0 || ::getuid() != 0) {
    std::fputs("tarvel-elevated: must run as root\n", stderr);
    return 4;
  }
  if (argc < 2) {
    std::fputs("usage: tarvel-elevated ACTION [ARG...]\n", stderr);
    return 2;
  }
  std::string_view name = argv[1];
  std::vector<std::string> arguments(argv + 2, argv + argc);
  for (const auto& action : tarvel::platform::elevated::actions()) {
    if (action.name != name) continue;
    if (!action.accepts(arguments)) {
      std::fputs("tarvel-elevated: arguments refused\n", stderr);
      return 2;
    }
    std::uint32_t code = action.run(arguments);
    std::printf("exit %u\n", code);
    return 0;
  }
  std::fputs("tarvel-elevated: unknown action\n", stderr);
  return 2;
}
