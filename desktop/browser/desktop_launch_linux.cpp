#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "common/sys/outside_endpoints.h"
#include "desktop/browser/desktop_launch.h"
#include "desktop/browser/shell_open.h"

extern char** environ;

namespace tarvel::browser {

namespace {

using settings::AppError;

std::optional<std::uint32_t> uid_from(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint32_t uid = 0;
  auto [end, error] = std::from_chars(text, text + std::strlen(text), uid);
  if (error != std::errc() || *end != '\0') return std::nullopt;
  return uid;
}

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
  std::string name;
  std::string runtime_dir;
};

std::optional<Identity> identity_of(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  Identity id;
  id.uid = uid;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    id.gid = found->pw_gid;
    id.home = found->pw_dir;
    id.name = found->pw_name;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(count));
    id.groups = std::move(groups);
  } else {
    // A uid without an account still gets no rights beyond its own.
    id.gid = static_cast<gid_t>(uid);
    id.home.assign(1, '/');  // assigned by count: g++ 12 at -O3 misreads a one-byte literal copy
    id.name = std::to_string(uid);
  }
  if (id.groups.empty()) id.groups.push_back(id.gid);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime != nullptr && *runtime != '\0' && ::stat(runtime, &info) == 0 && info.st_uid == uid) {
    id.runtime_dir = runtime;
  } else {
    id.runtime_dir = fmt::format("/run/user/{}", uid);
  }
  return id;
}

std::vector<std::string> environment_with(const EnvironmentPairs& set) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(text.substr(0, eq));
    if (env.emplace(key, std::string(text.substr(eq + 1))).second) order.push_back(key);
  }
  for (const auto& [key, value] : set) {
    if (!env.contains(key)) order.push_back(key);
    env[key] = value;
  }
  std::vector<std::string> out;
  for (const std::string& key : order) out.push_back(key + "=" + env[key]);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

enum class StartFailure { Fork, Exec };

// Double fork: the grandchild leads a new session and is reparented, so nobody has to reap
// it and it outlives us. Everything is prepared before the fork; the children only make
// system calls. The start's errno comes back over a pipe that a successful exec closes.
std::expected<void, std::pair<StartFailure, int>> start_detached(const std::string& program, const std::vector<std::string>& args,
                                                                 const std::optional<std::string>& folder,
                                                                 const EnvironmentPairs& env, const Identity* as_user) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_text);
  std::vector<std::string> env_text = environment_with(env);
  std::vector<char*> envp = pointers(env_text);
  std::string folder_text = folder.value_or("");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::make_pair(StartFailure::Fork, errno));
  pid_t child = ::fork();
  if (child < 0) {
    int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::unexpected(std::make_pair(StartFailure::Fork, error));
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto fail = [&](int stage) {
      int report[2] = {stage, errno};
      (void)!::write(pipe_fds[1], report, sizeof(report));
      ::_exit(127);
    };
    if (::setsid() < 0) fail(0);
    pid_t grandchild = ::fork();
    if (grandchild < 0) fail(0);
    if (grandchild > 0) ::_exit(0);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    if (as_user != nullptr) {
      if (::setgroups(as_user->groups.size(), as_user->groups.data()) != 0) fail(1);
      if (::setgid(as_user->gid) != 0) fail(1);
      if (::setuid(as_user->uid) != 0) fail(1);
    }
    if (!folder_text.empty() && ::chdir(folder_text.c_str()) != 0) fail(1);
    ::execvpe(argv[0], argv.data(), envp.data());
    fail(1);
  }
  ::close(pipe_fds[1]);
  int report[2] = {0, 0};
  ssize_t got = 0;
  do {
    got = ::read(pipe_fds[0], report, sizeof(report));
  } while (got < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof(report))) {
    return std::unexpected(std::make_pair(report[0] == 0 ? StartFailure::Fork : StartFailure::Exec, report[1]));
  }
  return {};
}

std::optional<std::string> program_folder(const std::string& program, const std::optional<std::string>& folder) {
  if (folder) return folder;
  std::filesystem::path parent = std::filesystem::path(program).parent_path();
  if (parent.empty()) return std::nullopt;
  return parent.string();
}

bool is_chrome_program(const std::string& program) {
  std::string name = std::filesystem::path(program).filename().string();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name == "chrome" || name == "chromium" || name == "chrome.exe";
}

bool two_ascii_letters(const std::string& text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return text.size() == 2 && letter(text[0]) && letter(text[1]);
}

std::string terminal_name() { return sys::test_endpoint_text("terminal").value_or("x-terminal-emulator"); }

// The terminal program: a path, or a name looked up in PATH.
std::optional<std::string> find_terminal() {
  std::string name = terminal_name();
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t pos = 0;
  while (pos <= dirs.size()) {
    std::size_t end = dirs.find(':', pos);
    if (end == std::string_view::npos) end = dirs.size();
    std::string candidate = std::string(dirs.substr(pos, end - pos)) + "/" + name;
    if (end > pos && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string no_terminal_text(std::string_view terminal) { return fmt::format("未找到终端程序 {}。", terminal); }

bool is_user_an_admin() { return ::geteuid() == 0; }

std::optional<std::uint32_t> desktop_user_id() {
  if (auto uid = uid_from("PKEXEC_UID")) return uid;
  if (auto uid = uid_from("SUDO_UID")) return uid;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime == nullptr || *runtime == '\0' || ::stat(runtime, &info) != 0 || info.st_uid == 0) return std::nullopt;
  return static_cast<std::uint32_t>(info.st_uid);
}

namespace {

// `in_home`: the start is in the user's home folder, whatever `folder` says.
std::expected<void, AppError> start_as_desktop_user(const std::string& program, const std::vector<std::string>& args,
                                                    const std::optional<std::string>& folder, const EnvironmentPairs& extra_env,
                                                    bool in_home) {
  auto uid = desktop_user_id();
  if (!uid) return std::unexpected(AppError::refused(std::string(kNoDesktopUser)));
  auto identity = identity_of(static_cast<uid_t>(*uid));
  if (!identity) return std::unexpected(AppError::refused(std::string(kNoDesktopUser)));
  EnvironmentPairs env = extra_env;
  env.emplace_back("HOME", identity->home);
  env.emplace_back("USER", identity->name);
  env.emplace_back("XDG_RUNTIME_DIR", identity->runtime_dir);
  auto started = start_detached(program, args, in_home ? std::optional<std::string>(identity->home) : program_folder(program, folder),
                                env, &*identity);
  if (!started) return std::unexpected(AppError::refused(std::string(kDesktopStartFailed)));
  return {};
}

}  // namespace

std::expected<void, AppError> shell_execute_as_desktop_user(const std::string& program, const std::vector<std::string>& args,
                                                            const std::optional<std::string>& folder,
                                                            const EnvironmentPairs& extra_env) {
  return start_as_desktop_user(program, args, folder, extra_env, false);
}

std::expected<void, AppError> start_program(const std::string& program, const std::vector<std::string>& args,
                                            const std::string& folder, const EnvironmentPairs& extra_env) {
  auto started = start_detached(program, args, folder, extra_env, nullptr);
  if (!started) {
    return std::unexpected(AppError::io(sys::IoError::os(started.error().second)));
  }
  return {};
}

std::expected<void, AppError> open_in_explorer(const std::string& target) {
  if (!is_user_an_admin()) return shell_open(target);
  return shell_execute_as_desktop_user(desktop_opener(), {target}, std::nullopt);
}

std::expected<void, AppError> open_proxy_powershell(const std::string& path, std::uint16_t port) {
  auto terminal = find_terminal();
  if (!terminal) return std::unexpected(AppError::refused(no_terminal_text(terminal_name())));
  const std::string proxy = fmt::format("http://127.0.0.1:{}", port);
  const EnvironmentPairs env = {{"HTTP_PROXY", proxy}, {"HTTPS_PROXY", proxy}, {"ALL_PROXY", proxy}, {"NO_PROXY", "localhost,127.0.0.1,::1"}};
  // The client's path is the script's $0, never part of the script text.
  const std::vector<std::string> args = {"-e", "/bin/sh", "-c", "\"$0\"; exec \"${SHELL:-/bin/sh}\"", path};
  // The client takes the folder it starts in for its project: the user's home, as in a
  // terminal the user opens, never the terminal program's folder.
  if (is_user_an_admin()) return start_as_desktop_user(*terminal, args, std::nullopt, env, true);
  const char* home = std::getenv("HOME");
  return start_program(*terminal, args, home != nullptr && *home != '\0' ? home : ".", env);
}

std::expected<void, AppError> open_with_region(const std::string& program, const std::string& address,
                                               const std::string& country) {
  if (!is_chrome_program(program)) return open_in_explorer(address);
  std::vector<std::string> args;
  if (two_ascii_letters(country)) {
    std::string lower = country;
    for (char& c : lower) c = static_cast<char>(c | 0x20);
    args.push_back(fmt::format("--variations-override-country={}", lower));
  }
  args.push_back(address);
  std::optional<std::string> folder = program_folder(program, std::nullopt);
  if (is_user_an_admin()) return shell_execute_as_desktop_user(program, args, folder);
  return start_program(program, args, folder.value_or("."));
}

}  // namespace tarvel::browser
