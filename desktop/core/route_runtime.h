// The watcher threads beside a running core: the route picker, the exit monitor, the
// Claude monitor with its reject-only guard, and the route fuse. Each watcher's state sits
// in a slot of the engine; its threads are detached and hold the state by shared pointer,
// so a state taken out of its slot lives until its last thread has seen the stop and ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/value.h"
#include "common/sync/signals.h"
#include "common/text/ip_address.h"
#include "desktop/core/runtime_inputs.h"

namespace tarvel::core {

class CoreEngine;
using MonotonicTime = std::chrono::steady_clock::time_point;

// The exit guard's time: the monotonic instant and the waits on the stop signal's condition
// variable. Tests put in a clock whose waits pass at once, so a schedule runs fast.
class GuardClock {
 public:
  virtual ~GuardClock() = default;
  virtual MonotonicTime now() { return std::chrono::steady_clock::now(); }
  // Waits with `lock` held on entry and exit, until woken or the deadline.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonotonicTime deadline) {
    cv.wait_until(lock, deadline);
  }
};

// What one route's picker last found and chose.
struct RoutePickState {
  bool has_current = false;
  std::size_t current = 0;
  bool has_pending = false;
  std::size_t pending = 0;
  std::uint32_t pending_rounds = 0;
  std::vector<std::optional<std::uint64_t>> delays;  // last full round, per candidate, in ms
  double checked_at = 0;                              // seconds since 1970 at the end of that round
};

struct RoutePickerState {
  ControllerEndpoint endpoint;
  std::vector<PickEntry> entries;
  sync::StopSignal stop;
  std::mutex picks_mutex;
  std::map<std::string, RoutePickState> picks;  // by route name, written by the picker threads
};

// The page's view of the pickers: one member per entry, in entry order. Takes picks_mutex.
json::Value route_picks_value(RoutePickerState& state);

struct ExitMonitorState {
  struct Recheck {
    bool pending = false;
    std::optional<MonotonicTime> last_forced;
  };
  struct Observation {
    MonotonicTime at;
    std::int64_t checked_at = 0;
    std::optional<std::string> exit;
  };

  std::vector<ExitTarget> targets;
  std::shared_ptr<GuardClock> clock = std::make_shared<GuardClock>();
  MonotonicTime created;
  sync::StopSignal stop;
  std::mutex recheck_mutex;
  std::map<std::string, Recheck> recheck_requests;
  std::mutex statuses_mutex;
  std::map<std::string, std::string> statuses;
  std::mutex checked_at_mutex;
  std::map<std::string, std::int64_t> checked_at;
  std::mutex observations_mutex;
  std::map<std::string, Observation> observations;
  std::mutex subscribers_mutex;
  std::map<std::string, std::vector<std::weak_ptr<sync::AlarmSignal>>> subscribers;
};

// The Claude monitor's route fuse as the page sees it. Instants are application clock
// seconds; the `*_at` times are seconds since 1970.
struct FuseNone {};
struct FuseUnknown {};
struct FuseStartup {
  double began = 0;
  double ended_at = 0;
  std::optional<double> length;  // absent while the period lasts
};
struct FuseActive {
  double started_at = 0;
  double began = 0;
};
struct FuseRecovered {
  double started_at = 0;
  double ended_at = 0;
  double length = 0;
};
using FuseEvent = std::variant<FuseNone, FuseUnknown, FuseStartup, FuseActive, FuseRecovered>;

struct ClaudeMonitorState {
  ClaudeMonitorConfig config;
  std::shared_ptr<sync::AlarmSignal> alarm = std::make_shared<sync::AlarmSignal>();
  std::shared_ptr<sync::AlarmSignal> second_alarm = std::make_shared<sync::AlarmSignal>();
  sync::StopSignal stop;
  // Held while the stop flag is tested and the guard group is set; a stop takes it first.
  std::mutex control;
  std::mutex selected_mutex;
  // Last member selected on "tarvel-claude-guard"; none after a failed change. Under `control`.
  std::optional<std::string> selected = "REJECT";
  // Raised by the reject guard when it trips the fuse, so a monitor round in progress
  // publishes nothing.
  std::atomic<std::uint64_t> generation{0};
  // Set by whoever first reports a Claude connection on a wrong chain to the exit guard.
  std::atomic<bool> wrong_chain_alarm{false};
  // What the monitor publishes: its last report, when it stored it (application clock
  // seconds) and the fuse event.
  std::mutex report_mutex;
  std::optional<json::Value> report;
  std::optional<double> report_at;
  FuseEvent fuse_event;
  // The fuse record's previous observation (application clock seconds; none after an
  // unconfirmed one) and its kind: 0 clear, 1 tripped, 2 unconfirmed.
  std::optional<double> fuse_last_observed;
  std::uint8_t fuse_last_kind = 0;
};

struct RouteFuseState {
  ControllerEndpoint endpoint;
  std::vector<FuseTarget> targets;
  std::shared_ptr<ExitMonitorState> exit_monitor;
  std::shared_ptr<sync::AlarmSignal> alarm = std::make_shared<sync::AlarmSignal>();
  sync::StopSignal stop;
  std::mutex control;
  std::mutex tables_mutex;
  std::map<std::string, std::string> last_messages;  // route -> the fuse's last message; under tables_mutex
  std::map<std::string, std::string> applied;        // guard group -> member last selected; under control
};

// The public exit address seen through a local port, given the expected exit text.
using ExitProbe =
    std::function<std::expected<text::IpAddress, AppError>(std::uint16_t port, std::string_view expected)>;

// The loop bodies, installed by the subsystems that own them. Until one is installed its
// default waits on the state's stop signal and ends.
struct RouteRuntimeLoops {
  std::function<void(const PickEntry&, std::shared_ptr<RoutePickerState>)> route_picker;
  std::function<void(const ExitTarget&, std::shared_ptr<ExitMonitorState>, ExitProbe)> exit_guard;
  std::function<void(std::shared_ptr<ClaudeMonitorState>, MonotonicTime created)> claude_reject;
  std::function<void(std::shared_ptr<ClaudeMonitorState>)> claude_monitor;
  std::function<void(std::shared_ptr<RouteFuseState>)> route_fuse;
  ExitProbe exit_probe;
  std::shared_ptr<GuardClock> guard_clock;
};

// The four slots of the engine, each behind its own lock.
class RouteRuntime {
 public:
  RouteRuntime();

  // Missing bodies keep their defaults.
  void install_loops(RouteRuntimeLoops loops);
  RouteRuntimeLoops loops();

  std::mutex picker_mutex;
  std::shared_ptr<RoutePickerState> route_picker;
  std::mutex exit_mutex;
  std::shared_ptr<ExitMonitorState> exit_monitor;
  std::mutex claude_mutex;
  std::shared_ptr<ClaudeMonitorState> claude_monitor;
  std::mutex fuse_mutex;
  std::shared_ptr<RouteFuseState> route_fuse;

 private:
  std::mutex loops_mutex_;
  RouteRuntimeLoops loops_;
};

// Brings the watchers in line with the settings and the configuration the core runs.
std::expected<void, AppError> apply_route_runtime(CoreEngine& engine, const json::Value& settings,
                                                  const json::Value& config);

void stop_route_picker(CoreEngine& engine);
// The caller has taken the state out of its slot.
void stop_claude_monitor(ClaudeMonitorState& state);
void stop_route_fuse(RouteFuseState& state);
// The Claude monitor, the route fuse, the route picker, then the exit monitor; all slots empty.
void stop_route_runtime(CoreEngine& engine);

// The Claude monitor's published "fuse" text when it watches this route (the route fuse is
// then not asked), else the route fuse's last message for it.
std::optional<std::string> route_fuse_text(RouteRuntime& runtime, std::string_view route);

void register_route_alarm(ExitMonitorState& state, const std::string& route,
                          const std::shared_ptr<sync::AlarmSignal>& signal);
// Wakes every live alarm signal registered under the route.
void signal_route_alarms(ExitMonitorState& state, const std::string& route);

}  // namespace tarvel::core
