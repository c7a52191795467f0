// What the Claude monitor, its reject guard and the route fuse share: the exit status of a
// route as they may trust it, the tests of one connection of the core's list, and the fuse
// episode the page shows beside the monitor's report.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "common/sync/signals.h"
#include "desktop/core/route_runtime.h"

namespace tarvel::checks {

inline constexpr std::string_view kExitVerified = "出口正常";
inline constexpr std::string_view kExitUnverifiable = "报警：出口无法核验";
inline constexpr std::string_view kExitAwaiting = "等待核验";
// A verified exit is trusted this long after its last successful check.
inline constexpr double kExitTrustSeconds = 90;

// Kind, value: "DOMAIN", "DOMAIN-SUFFIX" or "DOMAIN-WILDCARD" and a lower-case domain.
using RoutingRule = std::pair<std::string, std::string>;

inline void wait_for_wake(sync::AlarmSignal& signal, double seconds) { sync::wait_alarm_signal(signal, seconds); }

// The exit guard's status of the route; "出口正常" reads as the alarm once the guard has
// stopped or its last verification is more than 90 s old. None without a status.
std::optional<std::string> route_exit_status(core::ExitMonitorState& state, const std::string& route);

bool is_wrong_chain(const json::Value& connection, const json::Array& chains, std::string_view clear,
                    const std::set<std::string>& foreign);

// The catalog's Claude account, login and exact domains as rules; built once.
const std::vector<RoutingRule>& claude_account_rules();
bool is_claude_host(std::string_view host);
bool is_claude_connection(const std::vector<RoutingRule>& rules, const json::Value& connection);

// The episode of the fuse with the observation before the next one. Instants are
// application clock seconds, `wall` seconds since 1970.
struct ClaudeFuseRecord {
  std::optional<double> last_observed;
  std::uint8_t last_kind = 0;
  core::FuseEvent episode;
};

enum FuseKind : std::uint8_t { kFuseClear = 0, kFuseTripped = 1, kFuseUnconfirmed = 2 };

void update_fuse_record(ClaudeFuseRecord& record, std::uint8_t kind, double now, double wall);

// The record as the monitor's state keeps it; the caller holds its report lock.
ClaudeFuseRecord load_fuse_record(const core::ClaudeMonitorState& state);
void store_fuse_record(core::ClaudeMonitorState& state, const ClaudeFuseRecord& record);

// Seconds since 1970 with 100 ns resolution; 0 before 1970.
double wall_seconds_now();

}  // namespace tarvel::checks
