// For tests of what a call answers when the system has no descriptor left for it: runs a body
// in a child process whose descriptor limit is none, so it can open no socket and no file.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tarvel::sys::testing {

// The text `body` returned in the child, or what kept the child from running it.
inline std::string in_child_without_descriptors(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child < 0) return "no child";
  if (child == 0) {
    ::close(out[0]);
    rlimit none{0, 0};
    std::string text = "the limit could not be set";
    if (::setrlimit(RLIMIT_NOFILE, &none) == 0) text = body();
    for (std::size_t written = 0; written < text.size();) {
      ssize_t n = ::write(out[1], text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got;
}

}  // namespace tarvel::sys::testing
