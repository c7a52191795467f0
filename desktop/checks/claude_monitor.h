// The Claude monitor: every five seconds it compares the exit guard's status of the route,
// the core's connections, the Claude processes' own TCP connections and the capture
// adapter, keeps "tarvel-claude-guard" on "REJECT" until all agree, closes Claude
// connections while it is tripped and publishes each cycle for the page.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json/value.h"
#include "desktop/checks/process_tcp.h"
#include "desktop/core/route_runtime.h"

namespace tarvel::checks {

inline constexpr std::string_view kClaudeGuardGroup = "tarvel-claude-guard";
inline constexpr std::string_view kClaudeMonitorLog = "tarvel.claude_monitor";

// What a cycle looks at beyond the core; tests put in their own.
struct ClaudeMonitorEnv {
  std::function<ProcessTcpSample()> sample = sample_process_tcp;
  // Friendly names of the adapters that are up.
  std::function<std::expected<std::vector<std::string>, std::string>()> adapters_up;
};
ClaudeMonitorEnv default_claude_monitor_env();

struct GuardEvaluation {
  json::Value counters;               // matched, wrong, rejected, unknown, bypass, pending
  std::vector<json::Value> close;     // ids, as the core gave them
  std::unordered_set<std::string> guard_ids;
  bool claude_on_wrong_chain = false;
  ProcessTcpSet unaccounted;
};

std::expected<GuardEvaluation, std::string> evaluate_guard_connections(const core::ClaudeMonitorState& state,
                                                                       const ProcessTcpSet& os,
                                                                       const ProcessTcpSet& previous,
                                                                       const json::Value& reply);

// The body of "tarvel-claude-monitor"; returns once it sees the stop flag.
void run_claude_monitor(std::shared_ptr<core::ClaudeMonitorState> state, const ClaudeMonitorEnv& env);

// Both bodies with the real environment, for the route runtime.
core::RouteRuntimeLoops claude_monitor_loops();

}  // namespace tarvel::checks
