// For tests of what a call answers when the system refuses it a resource: runs a body in a
// child process that first limits itself, and hands back the text the body returned.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tarvel::sys::testing {

// The text `body` returned in a child in which `limit` succeeded; `not_limited` when it did not,
// or what kept the child from running at all.
inline std::string in_limited_child(const std::function<bool()>& limit, const std::function<std::string()>& body,
                                    const std::string& not_limited) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child < 0) return "no child";
  if (child == 0) {
    ::close(out[0]);
    std::string text = limit() ? body() : not_limited;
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

// In a child whose descriptor limit is none, so it can open no socket and no file.
inline std::string in_child_without_descriptors(const std::function<std::string()>& body) {
  return in_limited_child(
      [] {
        rlimit none{0, 0};
        return ::setrlimit(RLIMIT_NOFILE, &none) == 0;
      },
      body, "the limit could not be set");
}

}  // namespace tarvel::sys::testing
