// TarvelServiceSetup, the stand-in for the service installer shipped beside the desktop:
// run unattended from a folder in the install root, it registers the service of that
// install root and exits with the service's exit code.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a != "/VERYSILENT" && a != "/SUPPRESSMSGBOXES" && a != "/NORESTART" && a != "/SP-") {
      std::fprintf(stderr, "TarvelServiceSetup: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 3;
  const std::string service = (self.parent_path().parent_path() / "TarvelTunService").string();
  pid_t child = ::fork();
  if (child < 0) return 3;
  if (child == 0) {
    char* const args[] = {const_cast<char*>(service.c_str()), const_cast<char*>("--register"), nullptr};
    ::execv(service.c_str(), args);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
