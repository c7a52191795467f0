/*
 * Runs the service process from start to end. Execute takes the lock, runs runService on its own
 * thread and waits on two descriptors, one for stop signals and one for the run ending by itself.
 * runService prepares the data folder, opens the guard, starts the upkeep thread and serves the
 * pipe until its context is cancelled. Another thread watches the console and raises the signal
 * handed to the pipe server. Order matters: signals are blocked before the threads start, and
 * threads are joined before the state they share goes away.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>

#include "common/sync/named_thread.h"
#include "common/sys/io_error.h"
#include "common/sys/process.h"
#include "common/sys/service_manager.h"
#include "service/client.h"
#include "service/guard.h"
#include "service/host.h"
#include "service/machine_config.h"
#include "service/owned_file.h"
#include "service/pipe.h"
#include "service/version.h"
#include "service/warnings.h"

namespace service {

namespace {

using namespace std::chrono_literals;
using tarvel::sys::ServiceStatus;

// Reads the last system error, so call it straight after the failing call, before anything can
// overwrite it.
Error osError() { return Error{tarvel::sys::IoError::last_os_error().text(), {}}; }

// Removes every run-* folder a previous run left behind.
Result<void> clearRunFolders(const std::string& root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return fail(ec.message());
  for (const auto& entry : it) {
    if (!entry.path().filename().string().starts_with("run-")) continue;
    // is_directory follows links, so a link to a folder passes the first test; the second leaves
    // such links alone.
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    std::filesystem::remove_all(entry.path(), ec);
    if (ec) return fail(ec.message());
  }
  return {};
}

// A report that cannot be delivered is only printed; it does not change the course of the service.
void report(tarvel::sys::ServiceManager& scm, int state, int exitCode, int controls = 0, int waitHint = 0) {
  auto r = scm.report_status(kServiceName,
                             ServiceStatus{state, tarvel::sys::current_process_id(), exitCode, controls, waitHint});
  if (!r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
}

}  // namespace

Result<void> privateRoot(const std::string& folder) {
  // An existing folder is not an error here, but it then has to pass the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(osError());
  struct stat st{};
  // lstat does not follow links, so a symlink in the folder's place fails the directory test
  // instead of being judged by its target.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(osError());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail("服务数据目录无效");
  }
  // The mask clears only the bits for others and keeps the rest: 0755 becomes 0750.
  if ((st.st_mode & S_IRWXO) != 0 && ::chmod(folder.c_str(), st.st_mode & 07770) != 0) {
    return std::unexpected(osError());
  }
  return {};
}

Result<void> runService(const tarvel::sync::Context& ctx, sessionSignal& signal, const resources& res,
                        const std::string& serviceFolder) {
  if (auto ok = privateRoot(res.root); !ok) return ok;
  setWarningFolder(res.root);
  // Must come before any session is served, or it would delete the folders of live ones. The lock
  // taken in Execute keeps a second service from owning any of them.
  if (auto ok = clearRunFolders(res.root); !ok) return ok;
  auto opened = openGuard(res);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<guard> g = *opened;
  {
    // hasKernel is read without the mutex, so it is set only once `kernel` is in place.
    std::lock_guard l(g->mu);
    g->kernel = nativeGuard(g->dir);
    g->hasKernel = true;
    // A failure is recorded by the guard and retried by the upkeep.
    if (!g->rejected) (void)g->syncKernel(g->spec, false);
    // Status requests read the published copy, so the outcome of the sync is copied before the
    // pipe is served.
    g->publish();
  }

  // A context of its own lets the end of serving stop the upkeep even when nobody cancelled `ctx`.
  tarvel::sync::Context child = ctx.child();
  auto upkeep = tarvel::sync::spawn_named("service-upkeep", [&] {
    // A fault in one round of upkeep is reported and the next round comes as usual.
    do {
      (void)tarvel::sync::run_guarded("upkeep", [&] { g->maintain(); });
    } while (child.sleep_for(1s));
  });
  // Starts as the failure, so without an upkeep thread the pipe is never served and this error is
  // the result.
  Result<void> served = fail(std::string(kNoThread));
  if (upkeep) {
    served = serveNamed(
        child, *g, [] { return consoleUser(); }, [&] { return installedDesktop(serviceFolder); }, signal);
  }
  // The upkeep loop ends only through this context; joining without the cancel would wait forever.
  child.cancel();
  if (upkeep) upkeep->join();
  {
    // Done after the join: an upkeep round still running could otherwise start the guard core
    // again after it was stopped.
    std::lock_guard l(g->mu);
    if (running(g->proc)) g->proc->stop();
    g->proc.reset();
  }
  return served;
}

int Execute(const resources& res, const std::string& serviceFolder) {
  // Signals are taken by a descriptor; every thread started from here on inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  machineConfig config = readMachineConfig();
  if (auto dir = safeRunDir(config.RunDir); !dir) {
    std::fprintf(stderr, "%s\n", dir.error().message.c_str());
    return 1;
  }
  // One service at a time: a second copy ends here, having written nothing.
  const std::string lockPath = config.RunDir + "/" + std::string(kServiceName) + ".lock";
  // The lock lives as long as this descriptor, so the kernel releases it even after a crash.
  // O_CLOEXEC keeps executed programs from inheriting it, and O_NOFOLLOW refuses a symlink at the
  // path.
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "%s is held by another service\n", lockPath.c_str());
    return 1;
  }
  tarvel::sys::FileServiceManager scm(config.ServiceManagerDir);
  report(scm, tarvel::sys::kServiceStartPending, 0);
  if (auto spawner = tarvel::sys::start_spawner(); !spawner) {
    report(scm, tarvel::sys::kServiceStopped, 1);
    return 1;
  }

  // The blocked signals become readable here, so a stop request and the run's own end can be
  // awaited in one poll.
  int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  int ended = ::eventfd(0, EFD_CLOEXEC);
  // The threads below hold references to these three objects, so each path that started a thread
  // joins it before returning.
  tarvel::sync::Context ctx;
  sessionSignal changes;
  Result<void> result;
  auto body = tarvel::sync::spawn_named("service", [&] {
    // A fault ends the service's run as an error; the end is still signalled.
    auto run = [&] { result = runService(ctx, changes, res, serviceFolder); };
    // `result` is written before the eventfd and read by this function only after the join, so it
    // needs no lock.
    if (std::exception_ptr fault = tarvel::sync::run_guarded("service", run)) {
      result = std::unexpected(Error{tarvel::sync::fault_text(fault), {}});
    }
    std::uint64_t one = 1;
    // An interrupted write is repeated: if the wake-up were lost, the poll below could wait
    // forever for a run that has already ended.
    while (::write(ended, &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  if (!body) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kNoThread.size()), kNoThread.data());
    report(scm, tarvel::sys::kServiceStopped, 1);
    ::close(signals);
    ::close(ended);
    ::close(lockFd);
    return 1;
  }
  report(scm, tarvel::sys::kServiceRunning, 0,
         tarvel::sys::kAcceptStop | tarvel::sys::kAcceptShutdown | tarvel::sys::kAcceptSessionChange);

  // The console watch: another session or user at the console drops the pipe's instance or
  // connection, so the next one is made for whoever sits there now.
  auto watchConsole = [&] {
    // A failed lookup counts as the empty identity, so losing the console user is a change too,
    // and so is getting one back.
    auto seen = consoleUser();
    consoleIdentity last = seen ? *seen : consoleIdentity{};
    while (ctx.sleep_for(1s)) {
      auto now = consoleUser();
      consoleIdentity current = now ? *now : consoleIdentity{};
      if (current.session == last.session && current.user == last.user) continue;
      changes.raise();
      last = current;
    }
  };
  auto console = tarvel::sync::spawn_named("console-watch", watchConsole);
  // Without the watch a new console user would never get a pipe: the run ends instead.
  if (!console) {
    ctx.cancel();
    body->join();
    result = fail(std::string(kNoThread));
  }

  pollfd fds[2] = {{signals, POLLIN, 0}, {ended, POLLIN, 0}};
  while (console) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The run ended without a stop signal, so no pending stop is reported.
    if (n < 0 || (fds[1].revents & POLLIN) != 0) break;
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      if (::read(signals, &info, sizeof info) > 0) {
        // No controls are accepted any more once the stop is under way.
        report(scm, tarvel::sys::kServiceStopPending, 0, 0, 30000);
        break;
      }
    }
  }
  if (console) {
    // Also needed when the run ended by itself, because the console watch sleeps on the same
    // context and would never return to be joined.
    ctx.cancel();
    body->join();
    console->join();
  }
  // A stop by signal exits with 0 only if runService also wound down without an error.
  int code = result ? 0 : 1;
  if (!result) std::fprintf(stderr, "%s\n", result.error().message.c_str());
  report(scm, tarvel::sys::kServiceStopped, code);
  ::close(signals);
  ::close(ended);
  ::close(lockFd);
  return code;
}

}  // namespace service
