// fake-chrome: plays an installed browser in tests. It writes one line
// {"argv": [...], "cwd": C, "uid": U, "pid": P} to the file named by FAKE_CHROME_LOG and then
// stays running until it is killed. With FAKE_CHROME_DROP_OVERRIDE=1 it first starts itself
// again, once, without its --variations-override-country= arguments, as a browser that
// hands its start to another instance would leave no override to see.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/py_text.h"
#include "common/json/value.h"

int main(int argc, char** argv) {
  const char* drop = std::getenv("FAKE_CHROME_DROP_OVERRIDE");
  if (drop != nullptr && std::string_view(drop) == "1") {
    ::unsetenv("FAKE_CHROME_DROP_OVERRIDE");
    std::vector<char*> kept;
    for (int i = 0; i < argc; ++i) {
      if (i > 0 && std::string_view(argv[i]).starts_with("--variations-override-country=")) continue;
      kept.push_back(argv[i]);
    }
    kept.push_back(nullptr);
    ::execv("/proc/self/exe", kept.data());
    return 127;
  }
  tarvel::json::Array args;
  for (int i = 0; i < argc; ++i) args.emplace_back(std::string(argv[i]));
  char cwd[PATH_MAX] = {};
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = '\0';
  tarvel::json::Object line{{"argv", tarvel::json::Value(std::move(args))},
                            {"cwd", std::string(cwd)},
                            {"uid", tarvel::json::Value::u64(::getuid())},
                            {"pid", tarvel::json::Value::u64(static_cast<std::uint64_t>(::getpid()))}};
  std::string text = tarvel::json::py_json_dumps(tarvel::json::Value(std::move(line)), {}) + "\n";
  if (const char* log = std::getenv("FAKE_CHROME_LOG"); log != nullptr && *log != '\0') {
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  while (true) ::pause();
}
