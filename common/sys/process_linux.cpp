#include <errno.h>
#include <linux/capability.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/sys/process.h"
#include "common/sync/named_thread.h"
#include "common/sys/files.h"

extern char** environ;

namespace tarvel::sys {

namespace {

// From <linux/close_range.h>, which older libc headers lack.
constexpr unsigned kCloseRangeCloexec = 1U << 2;

template <typename F>
auto retry_eintr(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Everything the child needs, built before the fork: after it only async-signal-safe
// calls are allowed, so no allocation happens there.
struct Prepared {
  std::string path;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<std::string> env;
  std::vector<char*> envp;
  std::string working_dir;
  int child_fds[3] = {-1, -1, -1};
  bool stderr_to_stdout = false;
  bool new_group = false;
  bool kill_on_close = false;
  std::optional<std::uint64_t> capabilities;
  int last_capability = 40;
  bool no_new_privs = false;
  pid_t parent = 0;
};

// The highest capability number this kernel knows.
int last_capability() {
  int fd = ::open("/proc/sys/kernel/cap_last_cap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 63;
  char text[16] = {};
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  int last = 0;
  auto [end, ec] = std::from_chars(text, text + std::max<ssize_t>(n, 0), last);
  return ec == std::errc{} && end != text ? last : 63;
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  if (!command.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const EnvVar& change : command.env) {
    std::erase_if(env, [&](const std::string& entry) { return env_name(entry) == change.name; });
    if (change.value) env.push_back(change.name + "=" + *change.value);
  }
  return env;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The lookup happens here rather than in the child so that a missing program is an
// error of the start, with no child made.
std::expected<std::string, IoError> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return std::unexpected(IoError::os(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string_view path_list = "/usr/bin:/bin";
  for (const std::string& entry : env) {
    if (env_name(entry) == "PATH") path_list = std::string_view(entry).substr(5);
  }
  int failure = ENOENT;
  for (;;) {
    std::size_t colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) failure = EACCES;
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  return std::unexpected(IoError::os(failure));
}

// Keeps pipe ends off descriptors 0..2 so the child's dup2 calls cannot overwrite one
// another.
std::expected<PipeEnd, IoError> above_stdio(int fd) {
  if (fd >= 3) return PipeEnd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return std::unexpected(IoError::os(err));
  return PipeEnd(moved);
}

// Makes the child's end and, for a pipe, the parent's end of one standard stream.
std::expected<void, IoError> make_stdio(Stdio mode, bool child_reads, int file, PipeEnd& child_end,
                                        PipeEnd& parent_end) {
  if (mode == Stdio::Inherit || mode == Stdio::SameAsStdout) return {};
  if (mode == Stdio::File) {
    int fd = ::fcntl(file, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    child_end = PipeEnd(fd);
    return {};
  }
  if (mode == Stdio::Null) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    auto end = above_stdio(fd);
    if (!end) return std::unexpected(end.error());
    child_end = std::move(*end);
    return {};
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
  auto reader = above_stdio(fds[0]);
  auto writer = above_stdio(fds[1]);
  if (!reader) return std::unexpected(reader.error());
  if (!writer) return std::unexpected(writer.error());
  child_end = std::move(child_reads ? *reader : *writer);
  parent_end = std::move(child_reads ? *writer : *reader);
  return {};
}

[[noreturn]] void child_fail(int report_fd, int err) {
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void run_child(const Prepared& p, int report_fd) {
  if (p.kill_on_close) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, errno);
    // The parent may have died before the death signal was armed.
    if (::getppid() != p.parent) ::_exit(127);
  }
  if (p.new_group && ::setpgid(0, 0) != 0) child_fail(report_fd, errno);
  if (p.capabilities) {
    // The bounding set first: dropping from it needs a capability the child gives up next.
    for (int cap = 0; cap <= p.last_capability; ++cap) {
      if ((*p.capabilities >> cap & 1) == 0 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
        child_fail(report_fd, errno);
      }
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
      child_fail(report_fd, errno);
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) child_fail(report_fd, errno);
    for (int i = 0; i < 2; ++i) {
      auto keep = static_cast<std::uint32_t>(*p.capabilities >> (32 * i));
      data[i].effective &= keep;
      data[i].permitted &= keep;
      data[i].inheritable &= keep;
    }
    if (::syscall(SYS_capset, &header, data) != 0) child_fail(report_fd, errno);
  }
  if (p.no_new_privs && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(report_fd, errno);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);

  for (int target = 0; target < 3; ++target) {
    if (p.child_fds[target] >= 0 && ::dup2(p.child_fds[target], target) < 0) child_fail(report_fd, errno);
  }
  if (p.stderr_to_stdout && ::dup2(1, 2) < 0) child_fail(report_fd, errno);
  if (!p.working_dir.empty() && ::chdir(p.working_dir.c_str()) != 0) child_fail(report_fd, errno);
  // Descriptors that other code opened without close-on-exec must not reach the program.
  ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  child_fail(report_fd, errno);
}

std::expected<pid_t, IoError> fork_exec(const Prepared& p) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
  pid_t pid = ::fork();
  if (pid == 0) run_child(p, report[1]);
  int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(IoError::os(fork_error));
  }
  // Set from both sides: whichever runs first, the group exists before anyone kills it.
  if (p.new_group) ::setpgid(pid, pid);
  int child_error = 0;
  ssize_t n = retry_eintr([&] { return ::read(report[0], &child_error, sizeof child_error); });
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
    return std::unexpected(IoError::os(child_error));
  }
  return pid;
}

// The thread that starts every kill-on-close child. The death signal follows the thread
// that forked, so this one runs for the whole life of the process and is never destroyed.
class Spawner {
 public:
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // A job answers its own caller even on a fault (see fork_exec_on_spawner); the
      // spawner goes on serving the others.
      (void)sync::run_guarded("tarvel-spawner", job);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

std::mutex& spawner_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
Spawner* g_spawner = nullptr;

Spawner* spawner() {
  std::lock_guard lock(spawner_mutex());
  return g_spawner;
}

std::expected<pid_t, IoError> fork_exec_on_spawner(const Prepared& p) {
  if (auto started = start_spawner(); !started) return std::unexpected(started.error());
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::expected<pid_t, IoError>> result;
  };
  auto slot = std::make_shared<Slot>();
  spawner()->submit([slot, &p] {
    std::expected<pid_t, IoError> r = std::unexpected(IoError::os(ENOMEM));
    try {
      r = fork_exec(p);
    } catch (...) {
    }
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(r);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->result.has_value(); });
  return std::move(*slot->result);
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

}  // namespace

std::expected<void, IoError> start_spawner() {
  std::lock_guard lock(spawner_mutex());
  if (g_spawner != nullptr) return {};
  auto* s = new Spawner;
  if (!sync::spawn_detached_named("tarvel-spawner", [s] { s->run(); })) {
    delete s;
    return std::unexpected(IoError::os(EAGAIN));
  }
  g_spawner = s;
  return {};
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

constexpr std::uint64_t kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;

// Seconds since the epoch at which the system booted, from /proc/stat, as the wall clock
// places it now (a step of the clock moves it); 0 when unreadable.
std::uint64_t read_boot_time() {
  std::istringstream in(read_whole_file("/proc/stat").value_or(std::string()));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return static_cast<std::uint64_t>(std::stoull(line.substr(6)));
  }
  return 0;
}

// The boot time this process read first: one process's creation times stay comparable
// whatever the clock does meanwhile.
std::uint64_t boot_time() {
  static const std::uint64_t btime = read_boot_time();
  return btime;
}

std::uint64_t ticks_per_second() {
  long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
}

// The process's start in clock ticks after boot (none when it exists but may not be read),
// or none at all when there is no such process or it has ended.
using StartTicks = std::optional<std::optional<std::uint64_t>>;
std::expected<StartTicks, IoError> query_start_ticks(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return StartTicks{};
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto read = read_file_limited(path, 64 * 1024);
  if (!read) {
    // A process that ended before or during the read has no start time to give.
    std::optional<int> error = read.error().os_code();
    if (error == ENOENT || error == ESRCH) return StartTicks{};
    if (error == EACCES || error == EPERM) return StartTicks{std::optional<std::uint64_t>{}};
    return std::unexpected(read.error());
  }
  std::string stat = std::move(*read);
  // The command name may hold spaces and parentheses; the fields follow its last ")".
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return StartTicks{};
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X" || state == "x") return StartTicks{};
  // Field 22, the start time in clock ticks after boot, is the 19th after the state.
  std::string field;
  for (int i = 0; i < 18 && fields >> field; ++i) {
  }
  std::uint64_t ticks_after_boot = 0;
  if (!(fields >> ticks_after_boot)) return std::unexpected(IoError::with_message(IoErrorKind::Other, "unreadable " + path));
  return StartTicks{ticks_after_boot};
}

std::uint64_t file_time_of(std::uint64_t btime, std::uint64_t ticks) {
  const std::uint64_t tps = ticks_per_second();
  return kUnixEpochAsFileTime + (btime * tps + ticks) * 10'000'000ULL / tps;
}

}  // namespace

std::expected<std::optional<std::uint64_t>, IoError> query_process_start(std::uint32_t pid) {
  auto ticks = query_start_ticks(pid);
  if (!ticks) return std::unexpected(ticks.error());
  if (!*ticks) return std::optional<std::uint64_t>{};
  if (!**ticks) return std::optional<std::uint64_t>{0};
  return std::optional<std::uint64_t>{file_time_of(boot_time(), ***ticks)};
}

std::expected<std::optional<ProcessStart>, IoError> query_process_start_now(std::uint32_t pid) {
  auto ticks = query_start_ticks(pid);
  if (!ticks) return std::unexpected(ticks.error());
  if (!*ticks) return std::optional<ProcessStart>{};
  if (!**ticks) return std::optional<ProcessStart>{ProcessStart{}};
  const std::uint64_t unix_seconds = (file_time_of(read_boot_time(), ***ticks) - kUnixEpochAsFileTime) / 10'000'000ULL;
  return std::optional<ProcessStart>{ProcessStart{***ticks, unix_seconds}};
}

bool process_alive(std::uint32_t pid) {
  auto start = query_process_start(pid);
  if (start) return start->has_value();
  // /proc could not be read for this process: whether the id exists is the best answer left.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void PipeEnd::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<std::size_t, IoError> PipeEnd::read(char* buffer, std::size_t size) {
  ssize_t n = retry_eintr([&] { return ::read(fd_, buffer, size); });
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, IoError> PipeEnd::write(const char* data, std::size_t size) {
  // SIGPIPE would end the whole process; block it for this thread and swallow the one
  // this write raised, so a reader that went away is only an EPIPE error.
  sigset_t pipe_set;
  sigset_t old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = retry_eintr([&] { return ::write(fd_, data, size); });
  int err = errno;
  // The signal comes also with a short write, when the reader left halfway.
  sigpending(&pending);
  if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
    timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (n < 0) return std::unexpected(IoError::os(err));
  return static_cast<std::size_t>(n);
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      kill_on_close_(other.kill_on_close_),
      own_group_(other.own_group_),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (pid_ != 0 && !exit_code_) (void)try_wait();
    pid_ = std::exchange(other.pid_, 0);
    kill_on_close_ = other.kill_on_close_;
    own_group_ = other.own_group_;
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Process::~Process() {
  if (pid_ != 0 && !exit_code_) (void)try_wait();
}

std::expected<std::optional<int>, IoError> Process::try_wait() {
  if (exit_code_) return exit_code_;
  if (pid_ == 0) return std::unexpected(IoError::os(ECHILD));
  int status = 0;
  pid_t r = retry_eintr([&] { return ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG); });
  if (r < 0) return std::unexpected(IoError::last_os_error());
  if (r == 0) return std::optional<int>{};
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

std::expected<int, IoError> Process::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ == 0) return std::unexpected(IoError::os(ECHILD));
  int status = 0;
  pid_t r = retry_eintr([&] { return ::waitpid(static_cast<pid_t>(pid_), &status, 0); });
  if (r < 0) return std::unexpected(IoError::last_os_error());
  exit_code_ = exit_code_of(status);
  return *exit_code_;
}

std::expected<void, IoError> Process::kill() {
  // Once collected, the number may already belong to another process.
  if (exit_code_ || pid_ == 0) return {};
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0 && errno != ESRCH) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<void, IoError> Process::kill_group() {
  if (exit_code_ || pid_ == 0) return {};
  if (own_group_ && ::killpg(static_cast<pid_t>(pid_), SIGKILL) == 0) return {};
  return kill();
}

std::expected<Process, IoError> spawn(const Command& command, const SpawnOptions& options) {
  Prepared p;
  p.env = child_environment(command);
  auto path = resolve_program(command.program, p.env);
  if (!path) return std::unexpected(path.error());
  p.path = std::move(*path);
  p.args.reserve(command.args.size() + 1);
  p.args.push_back(command.program);
  p.args.insert(p.args.end(), command.args.begin(), command.args.end());
  for (std::string& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (std::string& e : p.env) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.working_dir = command.working_dir;
  p.stderr_to_stdout = options.stderr_mode == Stdio::SameAsStdout;
  p.new_group = options.new_process_group;
  p.kill_on_close = options.kill_on_close;
  p.capabilities = options.capabilities;
  p.no_new_privs = options.no_new_privs;
  if (p.capabilities) p.last_capability = last_capability();
  p.parent = ::getpid();

  // The child's ends close when this function returns, so the parent sees the pipes end
  // when the child (and whatever it started) closes them.
  PipeEnd child_ends[3];
  PipeEnd parent_ends[3];
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (auto made = make_stdio(modes[i], i == 0, options.files[i], child_ends[i], parent_ends[i]); !made) {
      return std::unexpected(made.error());
    }
    p.child_fds[i] = child_ends[i].native();
  }

  auto pid = p.kill_on_close ? fork_exec_on_spawner(p) : fork_exec(p);
  if (!pid) return std::unexpected(pid.error());

  Process process;
  process.pid_ = static_cast<std::uint32_t>(*pid);
  process.kill_on_close_ = p.kill_on_close;
  process.own_group_ = p.new_group;
  process.stdin_ = std::move(parent_ends[0]);
  process.stdout_ = std::move(parent_ends[1]);
  process.stderr_ = std::move(parent_ends[2]);
  return process;
}

std::expected<PipeEnd, IoError> PipeEnd::duplicate() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return PipeEnd(fd);
}

std::expected<PipeEnd, IoError> open_for_writing(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return PipeEnd(fd);
}

std::expected<PipeEnd, IoError> open_for_reading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return PipeEnd(fd);
}

std::expected<std::string, IoError> executable_path() {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(IoError::last_os_error());
  if (static_cast<std::size_t>(n) >= buffer.size()) return std::unexpected(IoError::os(ENAMETOOLONG));
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::optional<std::string> process_program_path(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(4096, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return program_path_of_link(std::move(buffer));
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

std::string program_path_of_link(std::string target) {
  // A package update replaces the file under a running program, and the kernel then adds
  // this mark to the link; a file really named so (it exists) keeps its name.
  constexpr std::string_view kReplaced = " (deleted)";
  struct stat info {};
  if (target.size() > kReplaced.size() && target.ends_with(kReplaced) && ::lstat(target.c_str(), &info) != 0) {
    target.resize(target.size() - kReplaced.size());
  }
  return target;
}

}  // namespace tarvel::sys
