#include "desktop/core/route_runtime.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "desktop/core/connections.h"
#include "desktop/core/controller_client.h"
#include "desktop/core/engine.h"
#include "desktop/core/exit_guard.h"

namespace tarvel::core {
namespace {

constexpr std::string_view kClaudeGuard = "tarvel-claude-guard";
constexpr std::string_view kDomainFence = "tarvel-claude-domain-fence";
constexpr auto kRoundAfterFault = std::chrono::seconds(1);

void wait_for_stop(sync::StopSignal& stop) {
  while (!sync::wait_stop_signal(stop, 3600)) {
  }
}

RouteRuntimeLoops default_loops() {
  RouteRuntimeLoops loops;
  loops.route_picker = [](const PickEntry&, std::shared_ptr<RoutePickerState> state) { wait_for_stop(state->stop); };
  loops.exit_guard = run_exit_guard;
  loops.claude_reject = [](std::shared_ptr<ClaudeMonitorState> state, MonotonicTime) { wait_for_stop(state->stop); };
  loops.claude_monitor = [](std::shared_ptr<ClaudeMonitorState> state) { wait_for_stop(state->stop); };
  loops.route_fuse = [](std::shared_ptr<RouteFuseState> state) { wait_for_stop(state->stop); };
  loops.exit_probe = [](std::uint16_t, std::string_view) -> std::expected<text::IpAddress, AppError> {
    return std::unexpected(AppError::internal("no exit detector installed"));
  };
  return loops;
}

// Starts a loop's thread. A fault inside the loop is logged under the loop's target and the
// loop goes on with its next round after a pause; its own stop signal still ends it.
template <typename F>
void spawn_or_die(const char* name, const char* what, std::string_view target, F&& body) {
  auto guarded = [name, target, body = std::forward<F>(body)]() mutable {
    while (true) {
      try {
        body();
        return;
      } catch (...) {
        log::error(target, fmt::format("{} 本轮失败：{}", name, sync::fault_text(std::current_exception())));
      }
      std::this_thread::sleep_for(kRoundAfterFault);
    }
  };
  if (!sync::spawn_detached_named(name, std::move(guarded))) tarvel::fatal(what);
}

// The first group of that name in the configuration's "proxy-groups".
bool has_group(const json::Value& config, std::string_view name) {
  const json::Value* groups = config.get("proxy-groups");
  if (groups == nullptr || !groups->is_array()) return false;
  return std::any_of(groups->as_array().begin(), groups->as_array().end(), [&](const json::Value& group) {
    const json::Value* n = group.get("name");
    return n != nullptr && n->is_string() && n->as_string() == name;
  });
}

bool same_targets(const std::vector<ExitTarget>& a, const std::vector<ExitTarget>& b) { return a == b; }

}  // namespace

RouteRuntime::RouteRuntime() : loops_(default_loops()) {}

void RouteRuntime::install_loops(RouteRuntimeLoops loops) {
  std::lock_guard lock(loops_mutex_);
  if (loops.route_picker) loops_.route_picker = std::move(loops.route_picker);
  if (loops.exit_guard) loops_.exit_guard = std::move(loops.exit_guard);
  if (loops.claude_reject) loops_.claude_reject = std::move(loops.claude_reject);
  if (loops.claude_monitor) loops_.claude_monitor = std::move(loops.claude_monitor);
  if (loops.route_fuse) loops_.route_fuse = std::move(loops.route_fuse);
  if (loops.exit_probe) loops_.exit_probe = std::move(loops.exit_probe);
  if (loops.guard_clock) loops_.guard_clock = std::move(loops.guard_clock);
}

RouteRuntimeLoops RouteRuntime::loops() {
  std::lock_guard lock(loops_mutex_);
  return loops_;
}

void register_route_alarm(ExitMonitorState& state, const std::string& route,
                          const std::shared_ptr<sync::AlarmSignal>& signal) {
  std::lock_guard lock(state.subscribers_mutex);
  auto& list = state.subscribers[route];
  std::erase_if(list, [](const std::weak_ptr<sync::AlarmSignal>& w) { return w.expired(); });
  list.push_back(signal);
}

void signal_route_alarms(ExitMonitorState& state, const std::string& route) {
  std::vector<std::shared_ptr<sync::AlarmSignal>> live;
  {
    std::lock_guard lock(state.subscribers_mutex);
    auto found = state.subscribers.find(route);
    if (found == state.subscribers.end()) return;
    for (const auto& weak : found->second) {
      if (auto signal = weak.lock()) live.push_back(std::move(signal));
    }
  }
  for (const auto& signal : live) signal->raise();
}

std::optional<std::string> route_fuse_text(RouteRuntime& runtime, std::string_view route) {
  std::shared_ptr<ClaudeMonitorState> monitor;
  {
    std::lock_guard lock(runtime.claude_mutex);
    monitor = runtime.claude_monitor;
  }
  if (monitor && monitor->config.route == route) {
    std::lock_guard lock(monitor->report_mutex);
    const json::Value* fuse = monitor->report ? monitor->report->get("fuse") : nullptr;
    if (fuse != nullptr && fuse->is_string()) return fuse->as_string();
    return std::nullopt;
  }
  std::shared_ptr<RouteFuseState> fuse;
  {
    std::lock_guard lock(runtime.fuse_mutex);
    fuse = runtime.route_fuse;
  }
  if (!fuse) return std::nullopt;
  std::lock_guard lock(fuse->tables_mutex);
  auto found = fuse->last_messages.find(std::string(route));
  if (found == fuse->last_messages.end()) return std::nullopt;
  return found->second;
}

void stop_claude_monitor(ClaudeMonitorState& state) {
  std::lock_guard control(state.control);
  sync::stop_signal(state.stop);
  state.alarm->raise();
  state.second_alarm->raise();
}

void stop_route_fuse(RouteFuseState& state) {
  std::lock_guard control(state.control);
  sync::stop_signal(state.stop);
  state.alarm->raise();
}

json::Value route_picks_value(RoutePickerState& state) {
  std::lock_guard lock(state.picks_mutex);
  json::Object out;
  for (const PickEntry& entry : state.entries) {
    auto found = state.picks.find(entry.route);
    const RoutePickState* pick = found == state.picks.end() ? nullptr : &found->second;
    json::Array paths;
    for (std::size_t i = 0; i < entry.paths.size(); ++i) {
      json::Array names;
      for (const std::string& name : entry.paths[i]) names.push_back(json::Value(name));
      json::Value delay;
      if (pick != nullptr && i < pick->delays.size() && pick->delays[i]) delay = json::Value(*pick->delays[i]);
      paths.push_back(json::Value(json::Object{{"path", json::Value(std::move(names))}, {"delay", std::move(delay)}}));
    }
    json::Object route;
    route.push_back("current", pick != nullptr && pick->has_current ? json::Value(static_cast<std::uint64_t>(pick->current))
                                                                    : json::Value());
    route.push_back("paths", json::Value(std::move(paths)));
    route.push_back("checked_at", json::Value(pick == nullptr ? 0.0 : pick->checked_at));
    out.push_back(entry.route, json::Value(std::move(route)));
  }
  return json::Value(std::move(out));
}

void stop_route_picker(CoreEngine& engine) {
  RouteRuntime& rt = engine.route_runtime();
  std::lock_guard lock(rt.picker_mutex);
  if (auto state = std::move(rt.route_picker)) sync::stop_signal(state->stop);
  rt.route_picker.reset();
}

void stop_route_runtime(CoreEngine& engine) {
  RouteRuntime& rt = engine.route_runtime();
  {
    std::lock_guard lock(rt.claude_mutex);
    if (auto state = std::exchange(rt.claude_monitor, nullptr)) stop_claude_monitor(*state);
  }
  {
    std::lock_guard lock(rt.fuse_mutex);
    if (auto state = std::exchange(rt.route_fuse, nullptr)) stop_route_fuse(*state);
  }
  stop_route_picker(engine);
  std::lock_guard lock(rt.exit_mutex);
  if (auto state = std::exchange(rt.exit_monitor, nullptr)) sync::stop_signal(state->stop);
}

std::expected<void, AppError> apply_route_runtime(CoreEngine& engine, const json::Value& settings,
                                                  const json::Value& config) {
  std::lock_guard engine_lock(engine.engine_lock());
  RouteRuntime& rt = engine.route_runtime();
  RouteRuntimeLoops loops = rt.loops();

  // 1. Route picker.
  {
    std::vector<PickEntry> entries = derive_pick_entries(settings, config);
    std::optional<ControllerEndpoint> endpoint = engine.controller_endpoint();
    bool wanted = endpoint.has_value() && !entries.empty();
    std::lock_guard lock(rt.picker_mutex);
    if (rt.route_picker && (!wanted || rt.route_picker->endpoint != *endpoint || rt.route_picker->entries != entries)) {
      sync::stop_signal(std::exchange(rt.route_picker, nullptr)->stop);
    }
    if (wanted && !rt.route_picker) {
      auto state = std::make_shared<RoutePickerState>();
      state->endpoint = *endpoint;
      state->entries = std::move(entries);
      for (const PickEntry& entry : state->entries) {
        spawn_or_die("tarvel-route-picker", "spawn route picker", "tarvel.route_picker",
                     [body = loops.route_picker, entry, state] { body(entry, state); });
      }
      rt.route_picker = std::move(state);
    }
  }

  // 2. Exit monitor.
  ExitTargets exit = derive_exit_targets(settings, config);
  std::shared_ptr<ExitMonitorState> monitor;
  {
    std::lock_guard lock(rt.exit_mutex);
    if (rt.exit_monitor && !same_targets(rt.exit_monitor->targets, exit.targets)) {
      sync::stop_signal(std::exchange(rt.exit_monitor, nullptr)->stop);
    }
    if (!exit.targets.empty() && !rt.exit_monitor) {
      auto state = std::make_shared<ExitMonitorState>();
      state->targets = exit.targets;
      for (const ExitTarget& target : exit.targets) state->statuses[target.name] = "等待核验";
      if (loops.guard_clock) state->clock = loops.guard_clock;
      state->created = state->clock->now();
      for (const ExitTarget& target : state->targets) {
        spawn_or_die("tarvel-exit-monitor", "spawn exit monitor", "tarvel.exit_guard",
                     [body = loops.exit_guard, probe = loops.exit_probe, target, state] { body(target, state, probe); });
      }
      rt.exit_monitor = std::move(state);
    }
    monitor = rt.exit_monitor;
  }

  // 3. Domain fence.
  std::optional<ControllerEndpoint> endpoint = engine.controller_endpoint();
  if (endpoint && has_group(config, kDomainFence)) {
    if (auto set = select_proxy(*endpoint, kDomainFence, exit.guard_on ? "REJECT" : "PASS"); !set) return set;
  }

  // 4. Claude monitor configuration.
  std::optional<ClaudeMonitorConfig> claude;
  if (endpoint && monitor) {
    auto derived = derive_claude_monitor_config(settings, config, endpoint, monitor, monitor->targets);
    if (!derived) return std::unexpected(derived.error());
    claude = std::move(*derived);
  }

  // 5. Claude monitor.
  {
    std::lock_guard lock(rt.claude_mutex);
    if (rt.claude_monitor && (!claude || !(rt.claude_monitor->config == *claude))) {
      stop_claude_monitor(*std::exchange(rt.claude_monitor, nullptr));
    }
    if (claude && !rt.claude_monitor) {
      if (auto set = select_proxy(*endpoint, kClaudeGuard, "REJECT"); !set) return set;
      auto state = std::make_shared<ClaudeMonitorState>();
      register_route_alarm(*monitor, claude->route, state->alarm);
      register_route_alarm(*monitor, claude->route, state->second_alarm);
      state->config = std::move(*claude);
      MonotonicTime created = std::chrono::steady_clock::now();
      set_claude_guard_handle(*endpoint, state->second_alarm);
      spawn_or_die("tarvel-claude-reject", "spawn Claude reject-only guard", "tarvel.claude_monitor",
                   [body = loops.claude_reject, state, created] { body(state, created); });
      spawn_or_die("tarvel-claude-monitor", "spawn claude monitor", "tarvel.claude_monitor",
                   [body = loops.claude_monitor, state] { body(state); });
      rt.claude_monitor = std::move(state);
    } else if (!claude && !exit.guard_on && endpoint && has_group(config, kClaudeGuard)) {
      if (auto set = select_proxy(*endpoint, kClaudeGuard, "PASS"); !set) return set;
    }
  }

  // 6. Route fuse.
  {
    std::vector<FuseTarget> targets = derive_fuse_targets(settings, config);
    bool wanted = endpoint.has_value() && monitor != nullptr && !targets.empty();
    std::lock_guard lock(rt.fuse_mutex);
    if (rt.route_fuse && (!wanted || rt.route_fuse->endpoint != *endpoint || rt.route_fuse->targets != targets ||
                          rt.route_fuse->exit_monitor != monitor)) {
      stop_route_fuse(*std::exchange(rt.route_fuse, nullptr));
    }
    if (wanted && !rt.route_fuse) {
      auto state = std::make_shared<RouteFuseState>();
      for (const FuseTarget& target : targets) register_route_alarm(*monitor, target.route, state->alarm);
      state->endpoint = *endpoint;
      state->targets = std::move(targets);
      state->exit_monitor = monitor;
      spawn_or_die("tarvel-route-fuse", "spawn route fuse", "tarvel.claude_monitor",
                   [body = loops.route_fuse, state] { body(state); });
      rt.route_fuse = std::move(state);
    } else if (!wanted && endpoint && !exit.guard_on) {
      for (const FuseTarget& target : targets) {
        if (auto set = select_proxy(*endpoint, target.group, target.member); !set) return set;
      }
    }
  }
  return {};
}

}  // namespace tarvel::core
