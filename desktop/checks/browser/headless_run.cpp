/*
 * Launches one headless browser on the check page, waits for the page's report and cleans up the
 * processes and the profile. The run goes in a fixed order: make a profile, spawn the browser in
 * its own process group, watch it until the report, the deadline or its exit, end the group, then
 * remove the profile. An elevated browser that exits with code 0 at once may have handed over to a
 * copy, which is then searched for and watched under the same deadline. Failure is reported
 * through the callback, unless the report has arrived.
 */
#include "desktop/checks/browser/headless_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/crypto/random.h"
#include "common/log/log.h"
#include "common/sys/outside_endpoints.h"
#include "common/sys/process.h"
#include "desktop/browser/session_processes.h"

namespace tarvel::checks {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kProfilePrefix = "tarvel-browser-";
// Longest single wait for the report, so a browser's exit is noticed within about a quarter of a
// second.
constexpr milliseconds kWaitSlice{250};
constexpr milliseconds kGrace{5000};
constexpr milliseconds kGracePoll{50};
constexpr milliseconds kRelaunchSearch{5000};
constexpr milliseconds kRelaunchPoll{100};

struct Profile {
  fs::path path;
  // True for a folder made here under the local data folder; its removal is then retried and a
  // failure logged.
  bool owned = false;
};

std::string display_name(const fs::path& executable) { return executable.filename().string(); }

// Without elevation the system's temporary folder is used. An elevated run gets a randomly named
// folder under the local data folder, whose parent must already exist.
std::expected<Profile, std::string> make_profile(bool elevated) {
  if (!elevated) {
    auto made = make_temporary_profile();
    if (!made) return std::unexpected(made.error());
    return Profile{*made, false};
  }
  std::string hex;
  // 16 bytes become 32 lowercase hex digits; the 02 keeps the leading zero of a byte such as 0x0a.
  for (unsigned char byte : crypto::random_bytes(16)) hex += fmt::format("{:02x}", byte);
  fs::path folder = local_data_folder() / fmt::format("{}{}", kProfilePrefix, hex);
  std::error_code error;
  // create_directory returns false without an error when the folder is already there. That case is
  // turned into file_exists, so an existing folder is never taken over as a fresh profile.
  if (!fs::create_directory(folder, error)) {
    if (!error) error = std::make_error_code(std::errc::file_exists);
    return std::unexpected(error.message());
  }
  fs::permissions(folder, fs::perms::owner_all, error);
  return Profile{folder, true};
}

// A temporary profile gets one silent attempt. An owned one gets up to five with 200 ms between
// them, at most 800 ms of sleep, because dying browser processes can still be writing to it.
void remove_browser_profile(const Profile& profile) {
  std::error_code error;
  if (!profile.owned) {
    fs::remove_all(profile.path, error);
    return;
  }
  for (int attempt = 1; attempt <= 5; ++attempt) {
    error.clear();
    fs::remove_all(profile.path, error);
    if (!error || error == std::errc::no_such_file_or_directory) return;
    if (attempt < 5) std::this_thread::sleep_for(milliseconds(200));
  }
  log::warning(kBrowserChecksTarget, fmt::format("未能清理检测浏览器的临时配置目录 {}", profile.path.string()));
}

// Ends the whole group: asked first, forced after the grace period.
void end_process_group(std::uint32_t leader, sys::Process* process) {
  // The leader is reaped through try_wait before the group is probed. An exited child that nobody
  // has waited for still belongs to its group and would make it look alive until the time runs
  // out.
  auto gone = [&] {
    if (process != nullptr) (void)process->try_wait();
    return !process_group_alive(leader);
  };
  if (gone()) return;
  signal_process_group(leader, false);
  // The wait ends as soon as the group is gone; at worst it is 5 seconds after the request and 5
  // more after the forced signal.
  const auto until = SteadyClock::now() + kGrace;
  while (!gone() && SteadyClock::now() < until) std::this_thread::sleep_for(kGracePoll);
  if (gone()) return;
  signal_process_group(leader, true);
  const auto hard_until = SteadyClock::now() + kGrace;
  while (!gone() && SteadyClock::now() < hard_until) std::this_thread::sleep_for(kGracePoll);
}

struct WatchEnd {
  // Empty when waiting for the process failed, so no code is known.
  std::optional<int> exit_code;
  // Tells an exit before the report and the deadline from one that was asked for here; a
  // relaunched copy is searched for after the first kind alone.
  bool exited_by_itself = false;
};

// Watches the launched browser until the report, the deadline or its exit.
WatchEnd watch_launched(sys::Process& process, ReportWaiter& waiter, SteadyClock::time_point deadline) {
  while (true) {
    // The report is looked at before the process state, so a browser that has reported and exited
    // does not count as one that left early.
    if (waiter.arrived() || SteadyClock::now() >= deadline) break;
    auto state = process.try_wait();
    // A failed query is treated as an exit with unknown code, which ends the watch without
    // signalling.
    if (!state) return {std::nullopt, true};
    if (*state) return {**state, true};
    // Sleeps in slices cut to the deadline: with 100 ms left it waits 100 ms, not 250.
    waiter.wait_until(std::min(deadline, SteadyClock::now() + kWaitSlice));
  }
  // The browser is asked to end, then forced after the grace period.
  signal_process_group(process.id(), false);
  const auto until = SteadyClock::now() + kGrace;
  while (SteadyClock::now() < until) {
    auto state = process.try_wait();
    if (!state) return {};
    if (*state) return {**state, false};
    std::this_thread::sleep_for(kGracePoll);
  }
  (void)process.kill_group();
  // After the kill this wait collects the exit code and leaves no zombie behind.
  auto code = process.wait();
  if (!code) return {};
  return {*code, false};
}

bool has_argument(const std::vector<std::string>& args, const std::string& wanted) {
  return std::find(args.begin(), args.end(), wanted) != args.end();
}

// A browser that handed over to a relaunched copy of itself: that copy is found by its
// profile and URL and watched in its place. True when one was found (its end gives no exit
// code).
bool watch_relaunched(const fs::path& executable, const fs::path& profile, const std::string& page_url,
                      ReportWaiter& waiter, SteadyClock::time_point deadline) {
  const std::string profile_arg = fmt::format("--user-data-dir={}", profile.string());
  const auto search_until = SteadyClock::now() + kRelaunchSearch;
  while (SteadyClock::now() < search_until) {
    // The search is repeated every 100 ms for up to 5 seconds, since the copy may not have started
    // yet when the first process exits.
    auto found = browser::find_session_processes(executable);
    if (found) {
      for (std::uint32_t pid : *found) {
        auto args = browser::read_process_command_line_args(pid);
        if (!args || !has_argument(*args, profile_arg) || !has_argument(*args, page_url)) continue;
        // Chromium's helper processes carry a --type= argument; skipping them leaves the main
        // browser process.
        if (std::any_of(args->begin(), args->end(), [](const std::string& a) { return a.starts_with("--type="); })) {
          continue;
        }
        // The copy is not a child of this process, so it can be polled for life but not waited on
        // for an exit code.
        while (!waiter.arrived() && SteadyClock::now() < deadline && sys::process_alive(pid)) {
          waiter.wait_until(std::min(deadline, SteadyClock::now() + kWaitSlice));
        }
        if (sys::process_alive(pid)) browser::terminate_process(pid, std::chrono::duration<double>(kGrace).count());
        return true;
      }
    }
    std::this_thread::sleep_for(kRelaunchPoll);
  }
  return false;
}

}  // namespace

// The profile and URL arguments are compared as whole strings by watch_relaunched. A change in how
// either is written here must be made there too, or the copy is no longer recognised.
std::vector<std::string> headless_browser_args(const fs::path& profile, std::uint16_t route_port,
                                               const std::string& page_url, bool elevated) {
  std::vector<std::string> args{"--headless=new",
                                fmt::format("--user-data-dir={}", profile.string()),
                                fmt::format("--proxy-server=http://127.0.0.1:{}", route_port),
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-background-networking"};
  if (elevated) args.push_back("--no-sandbox");
  args.push_back(page_url);
  return args;
}

std::int64_t browser_report_deadline_ms() {
  // A test may set the time. Negative, infinite and NaN values fall through to the default; a
  // fraction is cut, so 1500.7 gives 1500.
  if (auto ms = sys::test_endpoint_number("browser_report_deadline_ms"); ms && std::isfinite(*ms) && *ms >= 0) {
    return static_cast<std::int64_t>(*ms);
  }
  // Three minutes.
  return 180000;
}

// Blocks until the browser has ended, and calls failure at most once. Its second argument is true
// for a timeout and false for a failed launch or an early exit. Each way out after make_profile
// succeeds also removes the profile.
void run_headless_browser_check(const fs::path& executable, const std::string& page_url,
                                const std::shared_ptr<ReportWaiter>& waiter,
                                const std::shared_ptr<const FailureCallback>& failure, std::uint16_t route_port) {
  const std::string name = display_name(executable);
  const bool elevated = running_elevated();
  auto launch_failed = [&](const std::string& error) {
    log::error(kBrowserChecksTarget, fmt::format("无法运行链路检测浏览器 {}: {}", name, error));
    (*failure)(fmt::format("无法运行链路检测浏览器 {}（{}）。", name, error), false);
  };
  auto profile = make_profile(elevated);
  if (!profile) {
    launch_failed(profile.error());
    return;
  }
  // The report may be in before a browser was started; then nothing is launched and no failure is
  // given.
  if (waiter->arrived()) {
    remove_browser_profile(*profile);
    return;
  }
  sys::Command command;
  command.program = executable.string();
  command.args = headless_browser_args(profile->path, route_port, page_url, elevated);
  sys::SpawnOptions options;
  options.stdout_mode = sys::Stdio::Null;
  options.stderr_mode = sys::Stdio::Null;
  // The browser leads a new group, so its process id also names the group that is signalled later,
  // helpers included.
  options.new_process_group = true;
  auto process = sys::spawn(command, options);
  if (!process) {
    remove_browser_profile(*profile);
    launch_failed(process.error().text());
    return;
  }
  // Counted from after the spawn, so the time for making the profile is not taken from the page's
  // share.
  const auto deadline = SteadyClock::now() + milliseconds(browser_report_deadline_ms());
  WatchEnd end = watch_launched(*process, *waiter, deadline);
  // A relaunched copy is watched through its handle alone: its end gives no exit code.
  const bool relaunched = end.exited_by_itself && end.exit_code == 0 && elevated &&
                          watch_relaunched(executable, profile->path, page_url, *waiter, deadline);
  // Helpers of the browser outlive it and keep the profile busy: the group goes first.
  end_process_group(process->id(), &*process);
  // A report that came in while the group was being ended still wins over a timeout or an early
  // exit.
  if (!waiter->arrived()) {
    if (SteadyClock::now() >= deadline) {
      (*failure)("等待链路检测浏览器回传报告超时，请重新检测。", true);
    } else {
      // "None" stands in the message when no code is known, be it a failed wait or a relaunched
      // copy.
      const std::string code = !relaunched && end.exit_code ? std::to_string(*end.exit_code) : "None";
      (*failure)(fmt::format("链路检测浏览器在回传报告前退出（退出码 {}），请重新检测。", code), false);
    }
  }
  remove_browser_profile(*profile);
}

}  // namespace tarvel::checks
