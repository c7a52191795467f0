/*
 * Chooses the fastest member for a route's group and keeps watching it. A full round probes every
 * candidate in parallel, `choose` decides whether to switch, and the outcome is stored under
 * picks_mutex for other readers. For the next 300 s only the current member is probed; a missing
 * answer ends that watch and leads straight to a new full round. Probing, selecting and waiting go
 * through RoutePickerEnv and PickerClock, so the loop itself holds no controller address. No lock
 * is held while a request or a wait is running.
 */
#include "desktop/checks/route_picker.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "common/sys/outside_endpoints.h"
#include "desktop/core/controller_client.h"

namespace tarvel::checks {
namespace {

constexpr std::string_view kTarget = "tarvel.route_picker";
// With a span of 300 s this gives at most ten single probes between two full rounds.
constexpr double kMonitorEvery = 30;
constexpr double kMonitorSpan = 300;

using Delays = std::vector<std::optional<std::uint64_t>>;

// Text for the log: the names of the path joined by arrows, else the member's own name, else empty
// when the index is past both lists.
std::string label(const core::PickEntry& spec, std::size_t i) {
  if (i >= spec.paths.size() || spec.paths[i].empty()) return i < spec.members.size() ? spec.members[i] : std::string();
  std::string out;
  for (const std::string& name : spec.paths[i]) {
    if (!out.empty()) out += " → ";
    out += name;
  }
  return out;
}

// Hands out a copy, so the caller can probe and select without holding the lock.
std::optional<core::RoutePickState> read_pick(core::RoutePickerState& state, const std::string& route) {
  std::lock_guard lock(state.picks_mutex);
  auto found = state.picks.find(route);
  if (found == state.picks.end()) return std::nullopt;
  return found->second;
}

bool stopped(sync::StopSignal& stop) {
  std::lock_guard lock(stop.mutex);
  return stop.stopped;
}

// Decides and applies the selection of one full round; the state comes back as it is to be stored.
core::RoutePickState choose(const core::PickEntry& spec, core::RoutePickState pick, const Delays& delays,
                            RoutePickerEnv& env) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    // The strict comparison lets the lower index win a tie.
    if (delays[i] && (!best || *delays[i] < *delays[*best])) best = i;
  }
  if (!best) return pick;  // nobody answered: the current member and the pending state stay
  std::uint64_t best_delay = *delays[*best];

  bool select = false;
  // With no current member, or one that didn't answer this round, the best is taken at once; the
  // two-round rule below protects only a member that still works.
  if (!pick.has_current) {
    select = true;
  } else if (pick.current >= delays.size() || !delays[pick.current]) {
    select = true;
  } else if (*best == pick.current) {
    pick.has_pending = false;
    pick.pending_rounds = 0;
  } else {
    std::uint64_t current_delay = *delays[pick.current];
    // The best must be at least 20 % and 30 ms faster. 200 ms against 160 ms qualifies (160 >=
    // 160, gain 40); 100 against 75 fails on the gain of 25, and 300 against 250 fails on the
    // share (240 < 250). The order test comes before the unsigned subtraction, which would
    // otherwise wrap.
    bool qualifies = static_cast<double>(current_delay) * 0.8 >= static_cast<double>(best_delay) &&
                     current_delay >= best_delay && current_delay - best_delay >= 30;
    if (!qualifies) {
      pick.has_pending = false;
      pick.pending_rounds = 0;
    } else if (pick.has_pending && pick.pending == *best) {
      pick.pending_rounds += 1;
      // The same candidate has to qualify in two rounds before the switch, so one lucky
      // measurement moves nothing. A different candidate starts again at one.
      select = pick.pending_rounds >= 2;
    } else {
      pick.has_pending = true;
      pick.pending = *best;
      pick.pending_rounds = 1;
    }
  }
  if (!select) return pick;

  bool had_current = pick.has_current;
  // Kept for the log line, since `current` is overwritten below.
  std::size_t old = pick.current;
  pick.has_pending = false;
  pick.pending_rounds = 0;
  auto selected = *best < spec.members.size()
                      ? env.select_candidate(spec.group, spec.members[*best])
                      : std::expected<void, settings::AppError>(std::unexpected(settings::AppError::internal("no such candidate")));
  if (!selected) {
    // The group's member is now uncertain. Without a current member the watch ends after its first
    // 30 s wait, and the next full round selects again without the two-round rule.
    pick.has_current = false;
    log::warning(kTarget, fmt::format("链路 {}：无法切换可变节点：{}", spec.route, selected.error().message));
    return pick;
  }
  pick.has_current = true;
  pick.current = *best;
  if (!had_current) {
    log::info(kTarget, fmt::format("链路 {}：选用 {}（{} ms）", spec.route, label(spec, *best), best_delay));
  } else {
    std::string was = old < delays.size() && delays[old] ? fmt::format(" {} ms", *delays[old]) : std::string("无响应");
    log::info(kTarget, fmt::format("链路 {}：改走 {}（{} ms），原路径 {}{}", spec.route, label(spec, *best), best_delay,
                                   label(spec, old), was));
  }
  return pick;
}

}  // namespace

Delays RoutePickerEnv::probe_round(const std::vector<std::string>& candidates) {
  // Sized before the threads start: each worker writes only its own element, so no lock is needed
  // and nothing may resize the vector.
  Delays delays(candidates.size());
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      auto work = [this, &delays, &candidates, i] { delays[i] = probe_candidate_delay(candidates[i]); };
      if (auto worker = sync::spawn_named("tarvel-route-picker", work)) {
        workers.push_back(std::move(*worker));
      } else {
        // If no thread can be started, the probe runs here; the round takes longer but still
        // covers this candidate.
        work();
      }
    }
  }  // all workers joined here
  return delays;
}

std::optional<std::uint64_t> ControllerPickerEnv::probe_candidate_delay(const std::string& proxy) {
  const std::vector<std::string>& urls = sys::outside_endpoints().probe_urls;
  if (urls.empty()) {
    auto delay = core::test_route_delay(endpoint_, proxy);
    return delay ? std::optional<std::uint64_t>(*delay) : std::nullopt;
  }
  // The second address is only a fallback, tried when the first gives no delay; any further ones
  // are ignored.
  for (std::size_t i = 0; i < urls.size() && i < 2; ++i) {
    if (auto delay = core::test_route_delay(endpoint_, proxy, urls[i])) return *delay;
  }
  return std::nullopt;
}

std::expected<void, settings::AppError> ControllerPickerEnv::select_candidate(const std::string& group,
                                                                              const std::string& member) {
  return core::select_proxy(endpoint_, group, member);
}

bool PickerClock::wait(sync::StopSignal& stop, double seconds) { return sync::wait_stop_signal(stop, seconds); }

double PickerClock::wall_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  double seconds = std::chrono::duration<double>(since).count();
  // A system clock set before 1970 gives 0 instead of a negative time.
  return seconds < 0 ? 0 : seconds;
}

void run_route_picker(const core::PickEntry& spec, const std::shared_ptr<core::RoutePickerState>& state,
                      RoutePickerEnv& env, PickerClock& clock) {
  sync::StopSignal& stop = state->stop;
  if (clock.wait(stop, 3)) return;
  double backoff = 5;
  for (;;) {
    if (stopped(stop)) return;
    Delays delays = env.probe_round(spec.members);
    // A round can take a while; this keeps a stop that came meanwhile from being followed by a
    // switch.
    if (stopped(stop)) return;
    core::RoutePickState pick = read_pick(*state, spec.route).value_or(core::RoutePickState{});
    pick = choose(spec, std::move(pick), delays, env);
    bool anyone = std::any_of(delays.begin(), delays.end(), [](const auto& d) { return d.has_value(); });
    if (!anyone) log::warning(kTarget, fmt::format("链路 {}：可变节点的所有路径均无响应", spec.route));
    // Stored even when nobody answered, so readers see the failed round while the current member
    // stays as it was.
    pick.delays = delays;
    pick.checked_at = clock.wall_seconds();
    {
      std::lock_guard lock(state->picks_mutex);
      state->picks[spec.route] = pick;
    }
    if (!anyone) {
      if (clock.wait(stop, backoff)) return;
      // Successive silent rounds wait 5, 10, 20, 30 and then 30 s each.
      backoff = std::min(backoff * 2, 30.0);
      continue;
    }
    for (double watched = 0; watched < kMonitorSpan;) {
      if (stopped(stop)) return;
      if (clock.wait(stop, kMonitorEvery)) return;
      // Counts the waits only; the time spent probing comes on top of the 300 s.
      watched += kMonitorEvery;
      std::optional<core::RoutePickState> now = read_pick(*state, spec.route);
      if (!now || !now->has_current) break;
      if (stopped(stop)) return;
      std::size_t current = now->current;
      std::optional<std::uint64_t> delay =
          current < spec.members.size() ? env.probe_candidate_delay(spec.members[current]) : std::nullopt;
      {
        std::lock_guard lock(state->picks_mutex);
        auto found = state->picks.find(spec.route);
        // Looked up again because the lock was released during the probe; the entry may be gone or
        // hold a shorter list.
        if (found != state->picks.end() && current < found->second.delays.size()) found->second.delays[current] = delay;
      }
      // No further wait: the full round that follows can move away from the silent member at once.
      if (!delay) break;
    }
    backoff = 5;
  }
}

void run_route_picker_thread(const core::PickEntry& spec, std::shared_ptr<core::RoutePickerState> state) {
  // Both objects live on this thread's stack, which is enough because run_route_picker returns
  // only when the stop signal is set.
  ControllerPickerEnv env(state->endpoint);
  PickerClock clock;
  run_route_picker(spec, state, env, clock);
}

core::RouteRuntimeLoops route_picker_loops() {
  core::RouteRuntimeLoops loops;
  // Sets just this one loop; the rest of the structure keeps its defaults.
  loops.route_picker = run_route_picker_thread;
  return loops;
}

}  // namespace tarvel::checks
