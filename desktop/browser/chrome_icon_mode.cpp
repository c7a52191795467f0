#include "desktop/browser/chrome_icon_mode.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "common/sync/named_thread.h"
#include "common/sync/thread_fault.h"
#include "common/sys/user_folders.h"
#include "desktop/browser/chrome_icon_endpoint.h"
#include "desktop/browser/chrome_location.h"
#include "desktop/browser/desktop_launch.h"
#include "desktop/browser/session_processes.h"

namespace tarvel::browser {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kOverallDeadline = std::chrono::milliseconds(2500);
constexpr std::string_view kOverride = "--variations-override-country=";
constexpr std::string_view kNoChrome = "未找到已安装的 Google Chrome。";

std::mutex g_lookup_mutex;
ExitCountryLookup g_lookup;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string join_posix(const std::string& folder, const std::string& relative) {
  if (!relative.empty() && relative.front() == '/') return relative;
  if (folder.empty() || folder.back() == '/') return folder + relative;
  return folder + "/" + relative;
}

// The look-up runs detached: a late one is abandoned with the process.
std::optional<std::string> own_lookup(std::uint16_t port, Clock::time_point deadline) {
  ExitCountryLookup lookup;
  {
    std::lock_guard lock(g_lookup_mutex);
    lookup = g_lookup;
  }
  if (!lookup) return std::nullopt;
  struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<std::optional<std::string>> value;
  };
  auto channel = std::make_shared<Channel>();
  bool started = sync::spawn_detached_named("tarvel-shortcut-exit", [channel, lookup, port] {
    std::optional<std::string> country;
    (void)sync::run_guarded("tarvel-shortcut-exit", [&] { country = lookup(port); });  // a fault: no country
    std::lock_guard lock(channel->mutex);
    channel->value = std::move(country);
    channel->ready.notify_all();
  });
  if (!started) return std::nullopt;
  std::unique_lock lock(channel->mutex);
  if (!channel->ready.wait_until(lock, deadline, [&] { return channel->value.has_value(); })) return std::nullopt;
  return *channel->value;
}

bool same_reply(const json::Value& a, const json::Value& b) {
  for (std::string_view key : {"route", "port", "generation", "country"}) {
    const json::Value* x = a.get(key);
    const json::Value* y = b.get(key);
    if ((x == nullptr) != (y == nullptr)) return false;
    if (x != nullptr && !(*x == *y)) return false;
  }
  return true;
}

// The country both replies agree on, or nothing.
std::optional<std::string> vouched_country() {
  if (!read_chrome_icon_endpoint()) return std::nullopt;
  const auto deadline = Clock::now() + kOverallDeadline;
  auto first = query_chrome_icon_endpoint(deadline);
  if (!first || !*first) return std::nullopt;
  std::optional<std::string> country;
  const json::Value* given = (**first).get("country");
  if (given != nullptr && given->is_string() && !given->as_string().empty()) {
    country = given->as_string();
  } else {
    const json::Value* port = (**first).get("port");
    std::uint16_t p = port != nullptr && port->is_u64() && port->as_u64() <= 65535 ? static_cast<std::uint16_t>(port->as_u64()) : 0;
    country = own_lookup(p, deadline);
    if (!country || country->empty()) return std::nullopt;
  }
  auto second = query_chrome_icon_endpoint(deadline);
  if (!second || !*second || !same_reply(**first, **second)) return std::nullopt;
  return country;
}

bool profile_running(const std::string& chrome, const std::vector<std::string>& args, const std::string& cwd) {
  auto pids = find_session_processes(chrome);
  if (!pids) return true;
  const std::optional<std::string> own = chrome_profile_key(chrome, args, cwd);
  for (std::uint32_t pid : *pids) {
    auto theirs = process_command_line_args(pid);
    if (!theirs) continue;
    std::error_code error;
    auto their_cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error);
    if (error) continue;
    if (chrome_profile_key(chrome, *theirs, their_cwd.string()) == own) return true;
  }
  return false;
}

}  // namespace

void set_chrome_icon_exit_lookup(ExitCountryLookup lookup) {
  std::lock_guard lock(g_lookup_mutex);
  g_lookup = std::move(lookup);
}

std::string normalize_path_lexically(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string part(path.substr(pos, end - pos));
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

std::optional<std::string> chrome_profile_key(const std::string& chrome_exe, const std::vector<std::string>& args,
                                              const std::string& cwd) {
  std::optional<std::string> folder;
  for (const std::string& arg : args) {
    if (arg == "--") break;
    auto eq = arg.find('=');
    if (eq == std::string::npos || eq + 1 == arg.size()) continue;
    std::string flag = lower_ascii(arg.substr(0, eq));
    if (flag == "--user-data-dir" || flag == "-user-data-dir") folder = arg.substr(eq + 1);
  }
  if (folder) return normalize_path_lexically(join_posix(cwd, *folder));
  auto config = sys::xdg_base_folder("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  std::string name = lower_ascii(chrome_exe.substr(chrome_exe.rfind('/') + 1));
  return normalize_path_lexically(config->string() + (name == "chromium" ? "/chromium" : "/google-chrome"));
}

std::expected<void, settings::AppError> run_chrome_icon_mode(const std::optional<std::string>& chrome_exe,
                                                             const std::vector<std::string>& chrome_args,
                                                             const std::optional<std::string>& working_dir, bool bound) {
  bool clean = chrome_exe && !has_nul(*chrome_exe) && !(working_dir && has_nul(*working_dir));
  for (const std::string& arg : chrome_args) clean = clean && !has_nul(arg);
  std::string chrome;
  std::vector<std::string> args;
  std::string folder_in_use;  // empty: the folder of the chosen Chrome
  bool bound_launch = false;
  if (clean && is_chrome_exe_path(*chrome_exe)) {
    chrome = *chrome_exe;
    args = chrome_args;
    folder_in_use = working_dir.value_or("");
    bound_launch = true;
  } else {
    std::vector<std::string> found = find_chrome_executables();
    if (found.empty()) return std::unexpected(settings::AppError::refused(std::string(kNoChrome)));
    chrome = found.front();
    // A bound Chrome that is gone, and that passed every other check, is still a bound launch.
    if (bound && clean && is_chrome_file_name(*chrome_exe) && path_kind(*chrome_exe) == PathKind::Missing) {
      bound_launch = true;
      args = chrome_args;
      if (working_dir && !working_dir->empty() && !same_path(*working_dir, folder_of(*chrome_exe))) folder_in_use = *working_dir;
    }
  }
  std::string folder =
      !folder_in_use.empty() && path_kind(folder_in_use) == PathKind::Directory ? folder_in_use : folder_of(chrome);
  if (bound_launch && !profile_running(chrome, args, folder)) {
    if (auto country = vouched_country()) {
      std::vector<std::string> with{std::string(kOverride) + lower_ascii(*country)};
      std::size_t i = 0;
      for (; i < args.size() && args[i] != "--"; ++i) {
        if (!args[i].starts_with(kOverride)) with.push_back(args[i]);
      }
      with.insert(with.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      args = std::move(with);
    }
  }
  if (is_user_an_admin()) return shell_execute_as_desktop_user(chrome, args, folder);
  return start_program(chrome, args, folder);
}

}  // namespace tarvel::browser
