#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/sys/process.h"
#include "common/sys/service_manager.h"

extern char** environ;

namespace tarvel::sys {

namespace {

struct fd_pair {
  int read = -1;
  int write = -1;
  ~fd_pair() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

bool make_pipe(fd_pair& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = fds[0];
  p.write = fds[1];
  return true;
}

// Runs the program in a session of its own, reparented away from the caller, held before
// its exec until `go` closes; its pid.
std::expected<pid_t, IoError> spawn_detached(const std::string& program, fd_pair& go) {
  fd_pair report;
  if (!make_pipe(report)) return std::unexpected(IoError::last_os_error());
  // Everything the children need is made before the fork: they only make system calls.
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
  pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(IoError::last_os_error());
  if (middle == 0) {
    ::setsid();
    pid_t service = ::fork();
    if (service == 0) {
      ::close(go.write);
      char byte;
      while (::read(go.read, &byte, 1) < 0 && errno == EINTR) {
      }
      int null = ::open("/dev/null", O_RDWR);
      if (null < 0) ::_exit(127);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(program.c_str(), argv.data(), environ);
      ::_exit(127);
    }
    (void)!::write(report.write, &service, sizeof service);
    ::_exit(service < 0 ? 1 : 0);
  }
  ::close(report.write);
  report.write = -1;
  pid_t service = -1;
  ssize_t n = 0;
  while ((n = ::read(report.read, &service, sizeof service)) < 0 && errno == EINTR) {
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != sizeof service || service <= 0) return std::unexpected(IoError::with_message(IoErrorKind::Other, "服务进程无法启动"));
  return service;
}

}  // namespace

std::expected<bool, IoError> FileServiceManager::start_service(std::string_view service) {
  auto config = query_config(service);
  if (!config) return std::unexpected(config.error());
  if (!*config) return std::unexpected(IoError::of_kind(IoErrorKind::NotFound));
  auto status = query_status(service);
  if (!status) return std::unexpected(status.error());
  if (*status && (*status)->state != kServiceStopped) return false;
  fd_pair go;
  if (!make_pipe(go)) return std::unexpected(IoError::last_os_error());
  auto pid = spawn_detached(image_program((*config)->image_path), go);
  if (!pid) return std::unexpected(pid.error());
  // The start-pending state goes in before the program runs, so its own reports come after.
  auto reported = report_status(service, ServiceStatus{kServiceStartPending, static_cast<std::uint32_t>(*pid), 0});
  if (!reported) {
    ::kill(*pid, SIGKILL);
    return std::unexpected(reported.error());
  }
  ::close(go.write);
  go.write = -1;
  return true;
}

std::expected<void, IoError> FileServiceManager::stop_service(std::string_view service) {
  auto status = query_status(service);
  if (!status) return std::unexpected(status.error());
  if (!*status || (*status)->state == kServiceStopped) return {};
  if (::kill(static_cast<pid_t>((*status)->pid), SIGTERM) != 0 && errno != ESRCH) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

}  // namespace tarvel::sys
