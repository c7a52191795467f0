/*
 * Two thread bodies hold proxy groups on "REJECT" while a route's exit is not verified. The reject
 * guard reads the cached connection list and the exit status every round, switches the Claude
 * group under the state's control lock, closes a few misrouted connections and then wakes the
 * monitor. The route fuse walks its targets, sets each group to its member or to "REJECT", and
 * remembers in `applied` what was confirmed, so that unconfirmed work is repeated. Both test the
 * stop signal again once they hold the control lock.
 */
#include "desktop/checks/route_fuse.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sys/app_clock.h"
#include "common/text/py_str.h"
#include "desktop/checks/claude_monitor.h"
#include "desktop/checks/claude_tests.h"
#include "desktop/core/connections.h"
#include "desktop/core/controller_client.h"
#include "desktop/core/exit_guard.h"

namespace tarvel::checks {
namespace {

constexpr double kRejectRound = 0.2;
constexpr double kSampleMaxAge = 2.0;
constexpr std::size_t kClosesPerRound = 8;
constexpr double kFuseRound = 5.0;
// Serves two cases of the route fuse: the connection list could not be read, or a close failed.
constexpr std::string_view kPartlyClosed = "熔断状态待核对 · 部分已有连接未确认断开";

bool is_stopped(sync::StopSignal& stop) {
  std::lock_guard lock(stop.mutex);
  return stop.stopped;
}

std::optional<std::string> exit_status_of(const std::shared_ptr<core::ExitMonitorState>& exit, const std::string& route) {
  return exit ? route_exit_status(*exit, route) : std::nullopt;
}

// Both tests of the reject guard on one connection with a chains array.
bool wrong_claude(const core::ClaudeMonitorConfig& config, const json::Value& c) {
  const json::Value* chains = c.is_object() ? c.get("chains") : nullptr;
  // Without a chains array a connection can't be judged, so it never counts as wrong.
  if (chains == nullptr || !chains->is_array()) return false;
  return is_wrong_chain(c, chains->as_array(), config.outlet, config.other_listeners) &&
         is_claude_connection(config.domains, c);
}

}  // namespace

void run_claude_reject_guard(std::shared_ptr<core::ClaudeMonitorState> state, core::MonotonicTime started) {
  core::ClaudeMonitorState& s = *state;
  const core::ClaudeMonitorConfig& config = s.config;
  for (;;) {
    if (is_stopped(s.stop)) return;
    wait_for_wake(*s.second_alarm, kRejectRound);

    // Keeps the reply alive for the whole round, because `list` below points into it, also while
    // connections are being closed.
    std::shared_ptr<const json::Value> sample;
    if (auto reading = core::cached_core_connections(config.endpoint)) {
      double age = std::chrono::duration<double>(std::chrono::steady_clock::now() - reading->started).count();
      // A list begun before this runtime started may show connections of an earlier one. After
      // that the limit is 2 s: a list 1.5 s old still counts, one 2.1 s old leaves the round with
      // the exit status alone.
      if (reading->started >= started && age <= kSampleMaxAge) sample = reading->reply;
    }
    const json::Array* list = nullptr;
    if (sample) {
      const json::Value* connections = sample->get("connections");
      if (connections != nullptr && connections->is_array()) list = &connections->as_array();
    }
    bool wrong = false;
    std::size_t position = 0;
    if (list != nullptr) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (wrong_claude(config, (*list)[i])) {
          wrong = true;
          position = i;
          break;
        }
      }
    }
    if (!wrong) {
      // The usual quiet round ends here without taking the control lock. The status is read again
      // under the lock, as it may change in between.
      auto status = exit_status_of(config.exit_monitor, config.route);
      if (status && *status == kExitVerified) continue;
    }

    {
      std::lock_guard control(s.control);
      if (is_stopped(s.stop)) return;
      // The exchange runs only when something is wrong, so the flag is set by the first sighting
      // and later ones see true until other code clears it.
      bool first = wrong && !s.wrong_chain_alarm.exchange(true);
      auto status = exit_status_of(config.exit_monitor, config.route);
      bool not_verified = !status || *status != kExitVerified || wrong;
      // Once "REJECT" is selected, later rounds leave here, which also skips the closing and the
      // wake-up below. A first wrong sighting goes on even when the group is already on "REJECT".
      if (!first && !(s.selected && *s.selected != "REJECT" && not_verified)) continue;
      s.generation.fetch_add(1);
      // An empty selection also compares unequal, so an unknown state is sent to the controller
      // again.
      if (s.selected != "REJECT") {
        auto set = core::select_proxy(config.endpoint, kClaudeGuardGroup, "REJECT");
        // After a failed request the group's member is unknown; the empty value makes the report
        // and the fuse record say unconfirmed instead of tripped.
        s.selected = set ? std::optional<std::string>("REJECT") : std::nullopt;
      }
      double now = sys::monotonic_seconds();
      if (first && config.exit_monitor) core::request_exit_recheck(*config.exit_monitor, config.route);
      // Taken inside the control lock, so the selection can't change between the switch and its
      // report.
      std::lock_guard publish(s.report_mutex);
      if (s.report && s.report->is_object()) {
        std::string fuse = !s.selected ? "熔断状态待核对" : wrong ? "已熔断 · 连接走错链路" : "已熔断 · 出口待核验";
        s.report->as_object().set("fuse", fuse);
        ClaudeFuseRecord record = load_fuse_record(s);
        update_fuse_record(record, s.selected ? kFuseTripped : kFuseUnconfirmed, now, wall_seconds_now());
        store_fuse_record(s, record);
      }
    }

    if (wrong) {
      std::set<std::string> closed;
      // Starts at the first wrong entry found above and stops at eight. Of twelve wrong
      // connections, the first eight are closed in this round.
      for (std::size_t i = position; i < list->size() && closed.size() < kClosesPerRound; ++i) {
        const json::Value& c = (*list)[i];
        if (!wrong_claude(config, c)) continue;
        const json::Value* id = c.get("id");
        if (id == nullptr || !id->is_string() || id->as_string().empty() || closed.contains(id->as_string())) continue;
        // Locked anew for each close, so other users of the lock can get in between and a stop
        // takes effect before the next request.
        std::lock_guard control(s.control);
        if (is_stopped(s.stop)) return;
        (void)core::close_core_connection(config.endpoint, id->as_string());
        // The id counts whether or not the close succeeded, so a failed one uses up a place and a
        // duplicate isn't sent twice.
        closed.insert(id->as_string());
      }
    }
    s.alarm->raise();
  }
}

void run_route_fuse(std::shared_ptr<core::RouteFuseState> state) {
  core::RouteFuseState& f = *state;
  for (;;) {
    if (is_stopped(f.stop)) return;
    for (const core::FuseTarget& entry : f.targets) {
      // No exit monitor or no status yet counts as awaiting, which keeps the group on "REJECT".
      std::string status = exit_status_of(f.exit_monitor, entry.route).value_or(std::string(kExitAwaiting));
      bool healthy = status == kExitVerified;
      std::string target = healthy ? entry.member : std::string("REJECT");
      std::lock_guard control(f.control);
      if (is_stopped(f.stop)) break;
      std::string message;
      auto applied = f.applied.find(entry.group);
      // The target is already confirmed, so no request is sent. The message may still change, as
      // when one alarm text follows another while the target stays "REJECT".
      if (applied != f.applied.end() && applied->second == target) {
        message = healthy ? std::string("已放行") : fmt::format("已熔断 · {}", status);
      } else {
        // Forgotten before the request, so that a failure on the way leaves no entry and the next
        // round starts over.
        if (applied != f.applied.end()) f.applied.erase(applied);
        auto set = core::select_proxy(f.endpoint, entry.group, target);
        if (!set) {
          message = fmt::format("熔断状态待核对 · {}", set.error().message);
        } else if (healthy) {
          f.applied[entry.group] = target;
          message = "已放行";
        } else if (auto reading = core::fetch_core_connections(f.endpoint, 0); !reading) {
          // The group is on "REJECT" but `applied` stays empty, so the next round repeats both the
          // switch and the closing.
          message = kPartlyClosed;
        } else {
          std::uint64_t closed = 0;
          bool failed = false;
          const json::Value* connections = reading->reply->get("connections");
          if (connections != nullptr && connections->is_array()) {
            for (const json::Value& c : connections->as_array()) {
              if (!c.is_object()) continue;
              std::vector<std::string> chains;
              if (const json::Value* list = c.get("chains"); list != nullptr && list->is_array()) {
                for (const json::Value& e : list->as_array()) {
                  if (e.is_string()) chains.push_back(e.as_string());
                }
              }
              bool through = std::find(chains.begin(), chains.end(), entry.group) != chains.end();
              bool refused = std::any_of(chains.begin(), chains.end(),
                                         [](const std::string& e) { return e.starts_with("REJECT"); });
              const json::Value* id = c.get("id");
              // Connections of other groups, those already refused, such as ["REJECT",
              // "tarvel-1-guard"], and those with an empty id are passed over and don't count as
              // failures.
              if (!through || refused || !json::truthy(id)) continue;
              if (core::close_core_connection(f.endpoint, text::py_str(*id))) ++closed;
              else failed = true;
            }
          }
          if (closed > 0) log::warning(kClaudeMonitorLog, fmt::format("链路 {}：熔断已断开 {} 条连接", entry.route, closed));
          if (failed) {
            message = kPartlyClosed;
          } else {
            // Recorded only when no close failed; from here on the group is left alone until its
            // target changes.
            f.applied[entry.group] = "REJECT";
            message = fmt::format("已熔断 · {}", status);
          }
        }
      }
      std::lock_guard messages(f.tables_mutex);
      auto last = f.last_messages.find(entry.route);
      // A route's message is logged only when it differs from the last one, so a lasting state
      // doesn't fill the log every round.
      if (last != f.last_messages.end() && last->second == message) continue;
      std::string_view label = entry.exit_only ? "整个端口" : "Claude";
      if (message == "已放行") log::info(kClaudeMonitorLog, fmt::format("链路 {}：{} 已放行", entry.route, label));
      else log::warning(kClaudeMonitorLog, fmt::format("链路 {}：{} {}", entry.route, label, message));
      f.last_messages[entry.route] = message;
    }
    // An alarm ends the wait early; otherwise unconfirmed groups are tried again after 5 s.
    wait_for_wake(*f.alarm, kFuseRound);
  }
}

}  // namespace tarvel::checks
