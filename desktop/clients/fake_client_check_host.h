// A scripted running application for the client check's tests: each reading is a member,
// and what the check did (progress, launches, inline runs) is kept.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "desktop/clients/client_check.h"

namespace tarvel::clients::testing {

// Set the members before running the check, then read the records afterwards. Readings of type
// std::expected can be given std::unexpected to script a failure. The defaults describe a running
// core with no tunnel, no guard, and no browser or command line client found.
class FakeClientCheckHost final : public ClientCheckHost {
 public:
  json::Value settings = json::Object{};
  bool running = true;
  bool tun = false;
  std::optional<json::Value> last_start;
  std::expected<std::string, std::string> applied = std::string();
  std::expected<json::Value, std::string> proxy_settings = json::Value(json::Object{});
  std::uint64_t generation = 0;
  // Run once, the first time the final verification takes the lock.
  std::function<void(FakeClientCheckHost&)> at_lock;
  bool is_quitting = false;
  std::expected<json::Value, std::string> discovery = json::Value(json::Object{});
  std::expected<json::Value, settings::AppError> observations = json::Value(json::Object{});
  // Answers both has_claude_guard and claude_guard_of, so the two cannot disagree unless a test
  // changes it between the calls.
  std::optional<ClaudeGuardReading> guard;
  std::optional<std::string> fuse;
  std::optional<std::string> exit_status;
  json::Value probed = json::Object{{"targets", json::Array{}}};
  std::optional<std::string> browser;
  std::optional<std::string> cli;
  // Default-constructed, so a launch succeeds unless the test assigns an error.
  std::expected<void, std::string> launched;

  std::vector<json::Value> progress;
  std::vector<std::string> launches;
  int inline_runs = 0;
  // Counts only the guard readings that asked to keep the lock.
  int held_readings = 0;

  // Hands out a fresh copy each time, so a snapshot already taken does not change when a test
  // alters settings midway.
  std::shared_ptr<const json::Value> current_settings() override { return std::make_shared<const json::Value>(settings); }
  bool core_running() override { return running; }
  bool tun_capture_up() override { return tun; }
  std::optional<json::Value> last_start_request() override { return last_start; }
  std::expected<std::string, std::string> check_system_proxy() override { return applied; }
  std::expected<json::Value, std::string> system_proxy_settings() override { return proxy_settings; }
  bool has_claude_guard() override { return guard.has_value(); }
  std::uint64_t route_generation() override { return generation; }
  bool app_quitting() override { return is_quitting; }
  std::recursive_mutex& app_state_lock() override {
    // The hook is emptied before it runs, so a hook that asks for the lock itself does not start
    // again. It runs before the mutex is returned, which lets a test change the state just ahead
    // of the caller's locked section.
    if (auto once = std::exchange(at_lock, nullptr)) once(*this);
    return lock_;
  }
  std::expected<json::Value, std::string> discover_desktop_clients() override { return discovery; }
  std::expected<json::Value, settings::AppError> run_inline_route_checks(const json::Value&, const CheckTarget&,
                                                                         std::uint64_t) override {
    // Counted before the scripted result is returned, so a run that yields an error is included.
    ++inline_runs;
    return observations;
  }
  std::optional<ClaudeGuardReading> claude_guard_of(bool keep_locked) override {
    if (keep_locked) ++held_readings;
    return guard;
  }
  std::optional<std::string> claude_fuse_text(std::string_view) override { return fuse; }
  std::optional<std::string> raise_exit_unverified_alarm(std::string_view) override { return exit_status; }
  json::Value probe_client_platforms(const std::string&, std::uint16_t, std::string_view) override { return probed; }
  std::optional<std::string> locate_web_browser() override { return browser; }
  std::optional<std::string> locate_cli_client(std::string_view) override { return cli; }
  std::expected<void, std::string> launch(ClientLaunchMode mode, const std::string& program, const std::string& address,
                                          const std::string& country, std::uint16_t port) override {
    // Recorded even when the scripted result is a failure. The parts are joined by single spaces,
    // so an empty address or country shows up as two spaces in a row.
    launches.push_back(std::string(launch_mode_text(mode)) + " " + program + " " + address + " " + country + " " +
                       std::to_string(port));
    return launched;
  }
  void emit_progress(const json::Value&, json::Value update) override { progress.push_back(std::move(update)); }
  // A fixed time keeps expiry comparisons repeatable.
  double wall_clock() override { return 1000; }

 private:
  std::recursive_mutex lock_;
};

inline json::Value parse_json(std::string_view text) {
  // Text that is not valid JSON becomes a string value holding that text, without failing the
  // test.
  auto parsed = json::parse_json_text(text);
  return parsed ? *parsed : json::Value(text);
}

}  // namespace tarvel::clients::testing
