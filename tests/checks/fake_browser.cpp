// A check browser stand-in that relaunches itself the way a browser handing over to an
// already elevated copy does: the started process exits 0 at once, a copy with the same
// arguments carries on in a session of its own, and that copy starts a helper process
// ("--type=renderer") that must never be taken for it. Each writes its process id into a
// file beside the program (relaunched, helper).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

void exec_self(int argc, char** argv, const char* marker, const char* extra) {
  std::vector<char*> args(argv, argv + argc);
  if (extra != nullptr) args.push_back(const_cast<char*>(extra));
  args.push_back(nullptr);
  setenv(marker, "1", 1);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  execv(self.c_str(), args.data());
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  if (getenv("FAKE_HELPER") != nullptr) {
    std::ofstream(here / "helper") << getpid() << "\n";
    pause();
    return 0;
  }
  if (getenv("FAKE_RELAUNCHED") == nullptr) {
    if (fork() == 0) {
      setsid();
      exec_self(argc, argv, "FAKE_RELAUNCHED", nullptr);
    }
    return 0;
  }
  std::ofstream(here / "relaunched") << getpid() << "\n";
  // With a file "relaunched-exits" beside it, the copy ends by itself a while later.
  if (std::filesystem::exists(here / "relaunched-exits")) {
    sleep(3);
    return 3;
  }
  if (fork() == 0) exec_self(argc, argv, "FAKE_HELPER", "--type=renderer");
  pause();
  return 0;
}
