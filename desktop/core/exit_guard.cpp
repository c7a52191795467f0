/*
 * Checks round after round which public address a route's traffic leaves from, stores the verdict
 * in the shared ExitMonitorState and tells the route's subscribers when it changes. A re-check
 * request from another thread resets the route to pending, marks a forced check and wakes the
 * loop, which then drops the round in flight or cuts its sleep short. Locks nest in one order,
 * stop, re-check, statuses, then check time or observations; taking them in another order could
 * deadlock the two functions.
 */
#include "desktop/core/exit_guard.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/log/log.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::core {
namespace {

constexpr std::string_view kGuardLog = "tarvel.exit_guard";
constexpr std::string_view kStartupLog = "tarvel.startup";
constexpr auto kRecheckSpacing = std::chrono::seconds(2);
// Seconds between rounds once a verdict on the address was possible, and the ceiling of the
// backoff while it was not.
constexpr double kSteadyWait = 45;

// Compares only the 4 bytes that an IPv4 address uses, or all 16 of an IPv6 one. The zone counts
// too, and addresses of different families are never equal.
bool same_address(const text::IpAddress& a, const text::IpAddress& b) {
  if (a.v6 != b.v6 || a.zone != b.zone) return false;
  return std::equal(a.bytes.begin(), a.bytes.begin() + (a.v6 ? 16 : 4), b.bytes.begin());
}

// The instant a pending forced check may run, or nothing when none is pending.
std::optional<MonotonicTime> pending_deadline(ExitMonitorState& state, const std::string& route, MonotonicTime now) {
  // The caller holds recheck_mutex, which guards this map.
  auto found = state.recheck_requests.find(route);
  if (found == state.recheck_requests.end() || !found->second.pending) return std::nullopt;
  // The first forced check is due at once. Later ones keep their distance: after one that began at
  // 10 s the next is due at 12 s.
  return found->second.last_forced ? *found->second.last_forced + kRecheckSpacing : now;
}

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

std::expected<text::IpAddress, AppError> read_exit_address(std::string_view text) {
  if (auto address = text::parse_ip_address(text)) return *address;
  return std::unexpected(AppError::refused(fmt::format("'{}' does not appear to be an IPv4 or IPv6 address", text)));
}

void request_exit_recheck(ExitMonitorState& state, const std::string& route) {
  {
    // Held until the pending flag is set. The loop tests that flag under the same mutex before it
    // sleeps, so it either sees the request or is already waiting when notified; otherwise the
    // wake-up could be lost.
    std::lock_guard stop_lock(state.stop.mutex);
    if (state.stop.stopped) return;
    std::lock_guard recheck(state.recheck_mutex);
    std::lock_guard statuses(state.statuses_mutex);
    // A route the guard does not watch has no status to reset, and a due re-check is
    // already on its way.
    auto status = state.statuses.find(route);
    if (status == state.statuses.end()) return;
    auto request = state.recheck_requests.find(route);
    if (request != state.recheck_requests.end() && request->second.pending) return;
    // Status, check time and observation are reset while statuses_mutex is held, so a thread that
    // holds it finds all three reset or none.
    status->second = std::string(kExitPending);
    {
      std::lock_guard checked(state.checked_at_mutex);
      state.checked_at.erase(route);
    }
    {
      std::lock_guard observed(state.observations_mutex);
      state.observations.erase(route);
    }
    // Creates the entry on the first request; on later ones last_forced survives, which the
    // spacing depends on.
    state.recheck_requests[route].pending = true;
  }
  state.stop.cv.notify_all();
  // The route's own threads (the fuse among them) hold the route shut while it waits.
  signal_route_alarms(state, route);
}

void run_exit_guard(const ExitTarget& target, std::shared_ptr<ExitMonitorState> state, ExitProbe probe) {
  GuardClock& clock = *state->clock;
  std::uint64_t probes = 0;
  double backoff = 2;
  bool verified = false;
  for (;;) {
    // 1. Wait for a pending forced check's turn; end on a stop.
    {
      std::unique_lock stop_lock(state->stop.mutex);
      for (;;) {
        if (state->stop.stopped) return;
        MonotonicTime now = clock.now();
        std::unique_lock recheck(state->recheck_mutex);
        auto deadline = pending_deadline(*state, target.name, now);
        if (!deadline) break;
        if (now < *deadline) {
          // The wait gives back only the stop mutex. Keeping this one would block
          // request_exit_recheck for the whole wait.
          recheck.unlock();
          clock.wait_until(stop_lock, state->stop.cv, *deadline);
          continue;
        }
        auto& entry = state->recheck_requests[target.name];
        // Cleared before the probe, so a pending flag found after it must come from a newer
        // request.
        entry.pending = false;
        entry.last_forced = now;
        break;
      }
    }

    // 2, 3. Probe and judge.
    ++probes;
    // No lock is held here, so a stop or a request can come in while the probe runs.
    auto seen = probe(target.port, target.expected);
    std::string status(kExitUnavailable);
    std::optional<std::string> observed;
    if (seen) {
      // If the expected text is no address there is nothing to compare with, so the status stays
      // unavailable even though the probe answered.
      if (auto expected = read_exit_address(target.expected)) {
        observed = seen->to_string();
        status = same_address(*seen, *expected) ? std::string(kExitOk) : std::string(kExitMismatchPrefix) + *observed;
      }
    }

    // 4. A stop during the probe records nothing.
    if (state->stop.is_stopped()) return;

    // 5-7. Record unless a forced check came in meanwhile.
    std::optional<std::string> previous;
    double wait = 0;
    {
      std::lock_guard recheck(state->recheck_mutex);
      auto request = state->recheck_requests.find(target.name);
      // Back to step 1, where the spacing is applied. The result is not recorded, and the backoff
      // stays as it was.
      if (request != state->recheck_requests.end() && request->second.pending) continue;
      if (status == kExitUnavailable) {
        // Failures in a row wait 2, 4, 8, 16, 32 and then 45 s, since doubling 32 is capped. Any
        // address that could be compared, even a wrong one, resets this.
        wait = backoff;
        backoff = std::min(backoff * 2, kSteadyWait);
      } else {
        wait = kSteadyWait;
        backoff = 2;
      }
      std::lock_guard statuses(state->statuses_mutex);
      auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
      {
        std::lock_guard checked(state->checked_at_mutex);
        state->checked_at[target.name] = unix_now;
      }
      {
        std::lock_guard observations(state->observations_mutex);
        state->observations[target.name] = {clock.now(), unix_now, observed};
      }
      auto old = state->statuses.find(target.name);
      if (old != state->statuses.end()) previous = old->second;
      state->statuses[target.name] = status;
    }

    // 8. Tell of a change.
    if (!previous || *previous != status) {
      signal_route_alarms(*state, target.name);
      bool ok = status == kExitOk;
      if (!ok) settings::record_exception("check.exit_guard", status == kExitUnavailable ? "exit_unavailable" : "exit_mismatch");
      std::string_view prefix = ok && previous && *previous != kExitPending ? "恢复 · " : "";
      std::string line = fmt::format("链路 {} · 端口 {}：{}{}", target.name, target.port, prefix, status);
      if (ok) log::info(kGuardLog, line);
      else log::warning(kGuardLog, line);
      // verified is set only after this block, so the startup line is logged at most once per
      // thread.
      if (ok && !verified && log::enabled(log::Level::Info)) {
        double since = std::chrono::duration<double>(clock.now() - state->created).count();
        log::info(kStartupLog, fmt::format("链路 {} 首次核验通过：监控开始后 {:.1f} s，第 {} 次探测", target.name, since, probes));
      }
    }
    // 9.
    if (status == kExitOk) verified = true;

    // 10. Sleep until the next round, a forced check's turn or a stop.
    MonotonicTime deadline = clock.now() + seconds(wait);
    std::unique_lock stop_lock(state->stop.mutex);
    while (!state->stop.stopped) {
      MonotonicTime now = clock.now();
      MonotonicTime effective = deadline;
      {
        std::lock_guard recheck(state->recheck_mutex);
        // Replacing the deadline cannot lengthen the sleep: the last forced check began before
        // this wait was set, and the wait is at least 2 s, the same as the spacing.
        if (auto forced = pending_deadline(*state, target.name, now)) effective = *forced;
      }
      if (now >= effective) break;
      clock.wait_until(stop_lock, state->stop.cv, effective);
    }
  }
}

}  // namespace tarvel::core
