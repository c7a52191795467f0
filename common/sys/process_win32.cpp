// Child processes on Windows. A pipe end keeps its handle in the int of the shared header
// (Windows keeps handles within 32 bits for such uses). The header keeps no process
// handle either: the one handle of each child sits in a table here by process id, and
// while it is open the id cannot pass to another process. Children tied to this process
// are in one job that ends them when this process ends; a child with a group of its own
// also leads a job of its own, which kill_group ends whole.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/sys/command_line.h"
#include "common/sys/process.h"
#include "common/sys/wide_text.h"

namespace tarvel::sys {

namespace {

HANDLE handle_of(int fd) { return LongToHandle(fd); }
int int_of(HANDLE handle) { return static_cast<int>(HandleToLong(handle)); }

// The exit code of a killed child, as a shell reports a kill by signal 9.
constexpr UINT kKilledCode = 128 + 9;

struct Child {
  HANDLE process = nullptr;
  HANDLE group = nullptr;  // its own job, when it leads a group
};

std::mutex& children_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::uint32_t, Child>& children() {
  static auto* table = new std::map<std::uint32_t, Child>;
  return *table;
}

std::optional<Child> child_of(std::uint32_t pid) {
  std::lock_guard lock(children_mutex());
  auto it = children().find(pid);
  if (it == children().end()) return std::nullopt;
  return it->second;
}

void forget_child(std::uint32_t pid) {
  std::lock_guard lock(children_mutex());
  auto it = children().find(pid);
  if (it == children().end()) return;
  CloseHandle(it->second.process);
  if (it->second.group != nullptr) CloseHandle(it->second.group);
  children().erase(it);
}

std::unexpected<IoError> last_error() { return std::unexpected(IoError::last_os_error()); }

// The job of the children that end with this process; its handle is never closed, so
// the system closes it, ending them, when this process ends however it ends.
std::expected<HANDLE, IoError> kill_job() {
  static std::mutex m;
  static HANDLE job = nullptr;
  std::lock_guard lock(m);
  if (job != nullptr) return job;
  HANDLE made = CreateJobObjectW(nullptr, nullptr);
  if (made == nullptr) return last_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    auto error = IoError::last_os_error();
    CloseHandle(made);
    return std::unexpected(error);
  }
  job = made;
  return job;
}

std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// The child's environment: names match without regard to case, as Windows has them.
std::vector<std::pair<std::wstring, std::wstring>> child_environment(const Command& command) {
  std::vector<std::pair<std::wstring, std::wstring>> env;
  if (!command.clear_env) {
    if (wchar_t* block = GetEnvironmentStringsW()) {
      for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
        std::wstring entry(p);
        // Entries such as "=C:=C:\x" keep a drive's folder; their name starts after the '='.
        auto eq = entry.find(L'=', 1);
        if (eq == std::wstring::npos) continue;
        env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
      }
      FreeEnvironmentStringsW(block);
    }
  }
  for (const EnvVar& change : command.env) {
    std::wstring name = wide_from_utf8(change.name);
    std::erase_if(env, [&](const auto& e) { return lower(e.first) == lower(name); });
    if (change.value) env.emplace_back(name, wide_from_utf8(*change.value));
  }
  std::sort(env.begin(), env.end(), [](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
  return env;
}

std::wstring environment_block(const std::vector<std::pair<std::wstring, std::wstring>>& env) {
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  if (env.empty()) block += L'\0';
  block += L'\0';
  return block;
}

bool is_file(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A name with a folder is taken as it is; a bare name is looked for in PATH, with ".exe"
// added when it has no extension.
std::expected<std::wstring, IoError> resolve_program(const std::string& program,
                                                     const std::vector<std::pair<std::wstring, std::wstring>>& env) {
  std::wstring name = wide_from_utf8(program);
  if (name.empty()) return std::unexpected(IoError::os(ERROR_FILE_NOT_FOUND));
  std::vector<std::wstring> candidates{name};
  if (name.find(L'.', name.find_last_of(L"\\/") == std::wstring::npos ? 0 : name.find_last_of(L"\\/")) ==
      std::wstring::npos) {
    candidates.push_back(name + L".exe");
  }
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    for (const auto& c : candidates) {
      if (is_file(c)) return c;
    }
    return std::unexpected(IoError::os(ERROR_FILE_NOT_FOUND));
  }
  std::wstring path;
  for (const auto& [key, value] : env) {
    if (lower(key) == L"path") path = value;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    for (const auto& c : candidates) {
      std::wstring full = folder + L"\\" + c;
      if (is_file(full)) return full;
    }
  }
  return std::unexpected(IoError::os(ERROR_FILE_NOT_FOUND));
}

// An inheritable duplicate for the child; closed once the child has its own.
std::expected<HANDLE, IoError> inheritable(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return last_error();
  }
  return copy;
}

}  // namespace

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

std::expected<std::optional<std::uint64_t>, IoError> query_process_start(std::uint32_t pid) {
  if (pid == 0) return std::optional<std::uint64_t>{};
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) return std::optional<std::uint64_t>{0};  // there, but another user's
    if (error == ERROR_INVALID_PARAMETER) return std::optional<std::uint64_t>{};  // no such process
    return std::unexpected(IoError::os(static_cast<int>(error)));
  }
  // A handle keeps an ended process's entry, and its times, until the last one closes.
  std::expected<std::optional<std::uint64_t>, IoError> result = std::optional<std::uint64_t>{};
  if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
      result = std::optional<std::uint64_t>{(static_cast<std::uint64_t>(created.dwHighDateTime) << 32) |
                                            created.dwLowDateTime};
    } else {
      result = std::unexpected(IoError::last_os_error());
    }
  }
  CloseHandle(process);
  return result;
}

std::expected<std::optional<ProcessStart>, IoError> query_process_start_now(std::uint32_t pid) {
  auto start = query_process_start(pid);
  if (!start) return std::unexpected(start.error());
  if (!*start) return std::optional<ProcessStart>{};
  if (**start == 0) return std::optional<ProcessStart>{ProcessStart{}};
  // Windows keeps the creation time itself: no clock step moves it.
  constexpr std::uint64_t kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;
  const std::uint64_t since = **start > kUnixEpochAsFileTime ? **start - kUnixEpochAsFileTime : 0;
  return std::optional<ProcessStart>{ProcessStart{**start, since / 10'000'000ULL}};
}

bool process_alive(std::uint32_t pid) {
  auto start = query_process_start(pid);
  return start && start->has_value();
}

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void PipeEnd::close() {
  if (fd_ >= 0) CloseHandle(handle_of(std::exchange(fd_, -1)));
}

std::expected<std::size_t, IoError> PipeEnd::read(char* buffer, std::size_t size) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(handle_of(fd_), buffer, want, &got, nullptr)) {
    // The writer closed its end: the end of the pipe.
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return last_error();
  }
  return static_cast<std::size_t>(got);
}

std::expected<std::size_t, IoError> PipeEnd::write(const char* data, std::size_t size) {
  DWORD put = 0;
  DWORD count = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!WriteFile(handle_of(fd_), data, count, &put, nullptr)) return last_error();
  return static_cast<std::size_t>(put);
}

std::expected<PipeEnd, IoError> PipeEnd::duplicate() const {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle_of(fd_), GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return last_error();
  }
  return PipeEnd(int_of(copy));
}

std::expected<PipeEnd, IoError> open_for_writing(const std::string& path) {
  HANDLE file = CreateFileW(wide_from_utf8(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  return PipeEnd(int_of(file));
}

std::expected<PipeEnd, IoError> open_for_reading(const std::string& path) {
  HANDLE file = CreateFileW(wide_from_utf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  return PipeEnd(int_of(file));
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
    if (pid_ != 0) forget_child(pid_);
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
  if (pid_ != 0) forget_child(pid_);
}

std::expected<std::optional<int>, IoError> Process::try_wait() {
  if (exit_code_) return exit_code_;
  auto child = child_of(pid_);
  if (!child) return std::unexpected(IoError::os(ERROR_INVALID_HANDLE));
  DWORD waited = WaitForSingleObject(child->process, 0);
  if (waited == WAIT_TIMEOUT) return std::optional<int>{};
  if (waited != WAIT_OBJECT_0) return last_error();
  DWORD code = 0;
  if (!GetExitCodeProcess(child->process, &code)) return last_error();
  exit_code_ = static_cast<int>(code);
  return exit_code_;
}

std::expected<int, IoError> Process::wait() {
  if (exit_code_) return *exit_code_;
  auto child = child_of(pid_);
  if (!child) return std::unexpected(IoError::os(ERROR_INVALID_HANDLE));
  if (WaitForSingleObject(child->process, INFINITE) != WAIT_OBJECT_0) return last_error();
  DWORD code = 0;
  if (!GetExitCodeProcess(child->process, &code)) return last_error();
  exit_code_ = static_cast<int>(code);
  return *exit_code_;
}

std::expected<void, IoError> Process::kill() {
  if (exit_code_ || pid_ == 0) return {};
  auto child = child_of(pid_);
  if (!child) return {};
  if (!TerminateProcess(child->process, kKilledCode)) {
    // An ended child refuses with access denied; that is not an error.
    if (WaitForSingleObject(child->process, 0) == WAIT_OBJECT_0) return {};
    return last_error();
  }
  return {};
}

std::expected<void, IoError> Process::kill_group() {
  if (exit_code_ || pid_ == 0) return {};
  auto child = child_of(pid_);
  if (child && child->group != nullptr && TerminateJobObject(child->group, kKilledCode)) return {};
  return kill();
}

std::expected<void, IoError> start_spawner() {
  // No thread is needed here: the job outlives any thread; it is made now so that a
  // failure shows before the first child.
  auto job = kill_job();
  if (!job) return std::unexpected(job.error());
  return {};
}

std::expected<Process, IoError> spawn(const Command& command, const SpawnOptions& options) {
  // Windows has no capability sets to narrow; running without them would be a quiet
  // downgrade of what the caller asked for.
  if (options.capabilities) return std::unexpected(IoError::os(ERROR_NOT_SUPPORTED));
  // (Nothing on Windows gains privileges by being started, so no_new_privs holds.)
  auto env = child_environment(command);
  auto program = resolve_program(command.program, env);
  if (!program) return std::unexpected(program.error());
  std::vector<std::string> words{command.program};
  words.insert(words.end(), command.args.begin(), command.args.end());
  std::wstring line = wide_from_utf8(join_command_line_os(words));
  std::wstring block = environment_block(env);
  std::wstring folder = wide_from_utf8(command.working_dir);

  // The child's ends and the parent's; the child's close when this function returns.
  PipeEnd child_ends[3];
  PipeEnd parent_ends[3];
  HANDLE child_handles[3] = {nullptr, nullptr, nullptr};
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    HANDLE source = nullptr;
    switch (modes[i]) {
      case Stdio::Inherit: source = GetStdHandle(standard[i]); break;
      case Stdio::Null: {
        HANDLE nul = CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
        if (nul == INVALID_HANDLE_VALUE) return last_error();
        child_ends[i] = PipeEnd(int_of(nul));
        break;
      }
      case Stdio::Pipe: {
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return last_error();
        child_ends[i] = PipeEnd(int_of(i == 0 ? read_end : write_end));
        parent_ends[i] = PipeEnd(int_of(i == 0 ? write_end : read_end));
        break;
      }
      case Stdio::SameAsStdout: source = child_handles[1]; break;
      case Stdio::File: {
        if (options.files[i] < 0) return std::unexpected(IoError::os(ERROR_INVALID_HANDLE));
        source = handle_of(options.files[i]);
        break;
      }
    }
    if (child_ends[i].is_open()) source = handle_of(child_ends[i].native());
    if (source == nullptr || source == INVALID_HANDLE_VALUE) continue;
    if (modes[i] == Stdio::SameAsStdout) {
      child_handles[i] = source;  // already the child's inheritable copy
      continue;
    }
    auto copy = inheritable(source);
    if (!copy) {
      for (HANDLE h : child_handles) {
        if (h != nullptr) CloseHandle(h);
      }
      return std::unexpected(copy.error());
    }
    child_handles[i] = *copy;
  }

  // Only these handles pass to the child, whatever else is inheritable at the moment.
  std::vector<HANDLE> passed;
  for (HANDLE h : child_handles) {
    if (h != nullptr && std::find(passed.begin(), passed.end(), h) == passed.end()) passed.push_back(h);
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes_memory(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_memory.data());
  bool have_list = InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                   (passed.empty() || UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, passed.data(),
                                                                passed.size() * sizeof(HANDLE), nullptr, nullptr));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_handles[0];
  startup.StartupInfo.hStdOutput = child_handles[1];
  startup.StartupInfo.hStdError = child_handles[2];
  if (have_list) startup.lpAttributeList = attributes;

  // Suspended until it is in its jobs, so nothing it starts escapes them.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
  if (options.new_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
  if (options.no_window) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION info{};
  BOOL started = CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, !passed.empty(), flags, block.data(),
                                folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info);
  auto start_error = IoError::last_os_error();
  if (have_list) DeleteProcThreadAttributeList(attributes);
  for (HANDLE h : passed) CloseHandle(h);
  if (!started) return std::unexpected(start_error);

  Child child{info.hProcess, nullptr};
  auto abandon = [&](IoError error) -> std::expected<Process, IoError> {
    TerminateProcess(info.hProcess, kKilledCode);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    if (child.group != nullptr) CloseHandle(child.group);
    return std::unexpected(error);
  };
  if (options.kill_on_close) {
    auto job = kill_job();
    if (!job) return abandon(job.error());
    if (!AssignProcessToJobObject(*job, info.hProcess)) return abandon(IoError::last_os_error());
  }
  if (options.new_process_group) {
    child.group = CreateJobObjectW(nullptr, nullptr);
    if (child.group == nullptr || !AssignProcessToJobObject(child.group, info.hProcess)) {
      return abandon(IoError::last_os_error());
    }
  }
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  {
    std::lock_guard lock(children_mutex());
    children()[info.dwProcessId] = child;
  }

  Process process;
  process.pid_ = info.dwProcessId;
  process.kill_on_close_ = options.kill_on_close;
  process.own_group_ = options.new_process_group;
  process.stdin_ = std::move(parent_ends[0]);
  process.stdout_ = std::move(parent_ends[1]);
  process.stderr_ = std::move(parent_ends[2]);
  return process;
}

std::expected<std::string, IoError> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return last_error();
    if (n < buffer.size()) {
      buffer.resize(n);
      return utf8_from_wide(buffer);
    }
    if (buffer.size() >= 32768) return std::unexpected(IoError::os(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace tarvel::sys
