// A stand-in for pkexec in the time-limit test: given the set-user-ID bit by the test, it
// becomes root wholly before its work, as pkexec does before it runs the helper, so the
// unprivileged caller can no longer end it; it then outlasts the caller's limit and ends
// with the helper's report. It runs and reads nothing, so its root copy gives nobody more.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

int main() {
  if (::geteuid() == 0 && (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0)) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("installing\nexit 7\n");
  return 0;
}
