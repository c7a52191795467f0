#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/sync/named_thread.h"
#include "common/sys/clock.h"
#include "common/sys/files.h"
#include "common/sys/io_error.h"
#include "common/sys/process.h"
#include "service/core.h"

namespace service {

namespace {

using namespace std::chrono_literals;

constexpr off_t kRotateAt = 1024 * 1024;
const char* const kRuleSets[] = {"geosite-cn", "geosite-google", "geoip-cn"};

Error osError() { return Error{tarvel::sys::IoError::last_os_error().text(), {}}; }

// A core leading its own process group. The waiter only notices the exit (the child stays
// a zombie, so its number and group cannot be reused); stop kills the group and reaps.
class coreProcess final : public process {
 public:
  explicit coreProcess(tarvel::sys::Process child) : child_(std::move(child)), pid_(child_.id()) {}
  // False when no thread can be started to notice the exit; stop then reaps by itself.
  bool watch() {
    auto thread = tarvel::sync::spawn_named("service-core-wait", [this] {
      siginfo_t info{};
      while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      std::lock_guard l(m_);
      exited_ = true;
      cv_.notify_all();
    });
    if (!thread) return false;
    waiter_ = std::move(*thread);
    return true;
  }
  ~coreProcess() override {
    stop();
    if (waiter_.joinable()) waiter_.join();
  }
  std::uint32_t pid() const override { return pid_; }
  bool running() const override {
    std::lock_guard l(m_);
    return !exited_;
  }
  void stop() override {
    std::unique_lock l(m_);
    if (reaped_) return;
    // Also after the core ended by itself: what it left in its group goes with it.
    (void)child_.kill_group();
    if (waiter_.joinable()) cv_.wait(l, [&] { return exited_; });
    (void)child_.wait();
    exited_ = true;
    reaped_ = true;
  }

 private:
  tarvel::sys::Process child_;
  std::uint32_t pid_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool exited_ = false;
  bool reaped_ = false;
  std::jthread waiter_;
};

tarvel::sys::Command coreCommand(const resources& res, const std::string& folder, bool test) {
  tarvel::sys::Command c;
  c.program = res.core;
  c.args = {"-d", folder, "-f", "-"};
  if (test) c.args.push_back("-t");
  c.env = {{"CLASH_CONFIG_STRING", std::string()}, {"TARVEL_RULE_CACHE", res.root + "/mail-verdicts"}};
  c.working_dir = folder;
  return c;
}

tarvel::sys::SpawnOptions coreOptions(int log) {
  tarvel::sys::SpawnOptions o;
  o.stdin_mode = tarvel::sys::Stdio::Pipe;
  o.stdout_mode = tarvel::sys::Stdio::File;
  o.stderr_mode = tarvel::sys::Stdio::File;
  o.files[1] = log;
  o.files[2] = log;
  o.new_process_group = true;
  o.kill_on_close = true;
  o.capabilities = kCoreCapabilities;
  o.no_new_privs = true;
  return o;
}

// Feeds the configuration from a thread of its own, so a core that never reads cannot
// block the caller. False when no thread can be started.
bool feed(tarvel::sys::PipeEnd in, std::string configuration) {
  return tarvel::sync::spawn_detached_named("service-core-feed",
                                            [in = std::move(in), text = std::move(configuration)]() mutable {
                                              (void)in.write_all(text);
                                              in.close();
                                            });
}

}  // namespace

Result<int> openCoreLog(const std::string& folder, const std::string& name, bool appendMode) {
  const std::string path = folder + "/" + name + ".log";
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (appendMode) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > kRotateAt) {
      ::rename(path.c_str(), (folder + "/" + name + ".prev.log").c_str());
    }
    flags |= O_APPEND;
  } else {
    flags |= O_TRUNC;
  }
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return std::unexpected(osError());
  // A log that was there before keeps no wider access than a new one.
  if (::fchmod(fd, 0600) != 0) {
    Error e = osError();
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}

Result<void> validate(const resources& res, const std::string& folder, const std::string& name,
                      const std::string& configuration) {
  auto log = openCoreLog(folder, name, name == "guard");
  if (!log) return std::unexpected(log.error());
  auto child = tarvel::sys::spawn(coreCommand(res, folder, true), coreOptions(*log));
  ::close(*log);
  const Error failed{"服务内核配置校验失败，请查看内核日志", {}};
  if (!child) return std::unexpected(failed);
  if (!feed(child->take_stdin(), configuration)) {
    (void)child->kill_group();
    (void)child->wait();
    return std::unexpected(failed);
  }
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (true) {
    auto code = child->try_wait();
    if (!code) return std::unexpected(failed);
    if (*code) return **code == 0 ? Result<void>{} : std::unexpected(failed);
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child->kill_group();
      (void)child->wait();
      return std::unexpected(failed);
    }
    std::this_thread::sleep_for(10ms);
  }
}

Result<void> selfTest(const resources& res, const std::string& folder, const std::string& configuration) {
  auto log = openCoreLog(folder, "self-check", false);
  if (!log) return std::unexpected(log.error());
  auto child = tarvel::sys::spawn(coreCommand(res, folder, true), coreOptions(*log));
  ::close(*log);
  auto output = [&] {
    auto text = tarvel::sys::read_file_limited(folder + "/self-check.log", 1 << 20);
    return text ? *text : std::string();
  };
  auto failed = [&](const std::string& reason) {
    return std::unexpected(wrap(fmt::format("内核配置自检失败：{} ({})", output(), reason), Error{reason, {}}));
  };
  if (!child) return failed(child.error().text());
  if (!feed(child->take_stdin(), configuration)) {
    (void)child->kill_group();
    (void)child->wait();
    return failed(std::string(kNoThread));
  }
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (true) {
    auto code = child->try_wait();
    if (!code) return failed(code.error().text());
    if (*code) return **code == 0 ? Result<void>{} : failed(fmt::format("exit status {}", **code));
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child->kill_group();
      (void)child->wait();
      return failed("signal: killed");
    }
    std::this_thread::sleep_for(10ms);
  }
}

Result<processRef> launch(const resources& res, const std::string& folder, const std::string& name,
                          const std::string& configuration, bool appendMode) {
  auto log = openCoreLog(folder, name, appendMode);
  if (!log) return std::unexpected(log.error());
  if (appendMode) {
    std::string banner = fmt::format("---- Tarvel {} 启动 {} ----\n", name,
                                     tarvel::sys::rfc3339_local(std::chrono::system_clock::now()));
    (void)!::write(*log, banner.data(), banner.size());
  }
  auto child = tarvel::sys::spawn(coreCommand(res, folder, false), coreOptions(*log));
  ::close(*log);
  if (!child) return fail(child.error().text());
  tarvel::sys::PipeEnd in = child->take_stdin();
  auto started = std::make_shared<coreProcess>(std::move(*child));
  if (!started->watch() || !feed(std::move(in), configuration)) {
    started->stop();
    return fail(std::string(kNoThread));
  }
  return processRef(started);
}

Result<void> copyProviders(const resources& res, const std::string& folder) {
  for (const char* set : kRuleSets) {
    const std::string target = fmt::format("{}/{}.mrs", folder, set);
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) continue;
    auto bytes = tarvel::sys::read_file_limited(fmt::format("{}/{}.mrs", res.assets, set), 256 * 1024 * 1024);
    if (!bytes) return fail(bytes.error().text());
    if (auto written = atomicFile(target, *bytes); !written) return written;
  }
  return {};
}

Result<void> atomicFile(const std::string& path, std::string_view bytes) {
  auto r = tarvel::sys::replace_file(path, bytes, {.mode = 0600, .temp_prefix = ".tarvel-"});
  if (!r) return fail(r.error().text());
  return {};
}

}  // namespace service
