// For tests of what a refused thread start answers: runs a body in a child process in
// which the system refuses every new thread (and process), with the system's own error.
#pragma once

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/sys/limited_child_test_support.h"

namespace tarvel::sync::testing {

// The text `body` returned in the child, or what kept the child from running it. The child
// keeps its files and rights, but runs as another real user without the rights that lift
// the task limit, and with a task limit of none.
inline std::string in_child_refusing_threads(const std::function<std::string()>& body) {
  return sys::testing::in_limited_child(
      [] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        bool limited = ::syscall(SYS_capget, &header, caps) == 0;
        for (int cap : {CAP_SYS_RESOURCE, CAP_SYS_ADMIN}) {
          caps[cap / 32].effective &= ~(1u << (cap % 32));
          caps[cap / 32].permitted &= ~(1u << (cap % 32));
        }
        limited = limited && ::syscall(SYS_capset, &header, caps) == 0;
        // The limit spares the first user; another real user keeps the effective one's files.
        if (limited && ::getuid() == 0) limited = ::setresuid(65534, ::geteuid(), ::geteuid()) == 0;
        rlimit none{0, 0};
        return limited && ::setrlimit(RLIMIT_NPROC, &none) == 0;
      },
      body, "the task limit could not be set");
}

}  // namespace tarvel::sync::testing
