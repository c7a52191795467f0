// What the watchers beside a running core watch, read from the settings document and the
// configuration the core runs. The readers pass malformed items over; only the Claude
// monitor's configuration can fail, with Python's exception texts.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/route_endpoint.h"

namespace tarvel::core {

using settings::AppError;
using settings::ControllerEndpoint;

struct ExitMonitorState;

struct PickEntry {
  std::string route;
  std::string group;
  std::vector<std::string> members;
  std::vector<std::vector<std::string>> paths;  // aligned with members

  friend bool operator==(const PickEntry&, const PickEntry&) = default;
};

struct ExitTarget {
  std::string name;
  std::string expected;
  std::uint16_t port = 0;

  friend bool operator==(const ExitTarget&, const ExitTarget&) = default;
};

struct FuseTarget {
  std::string route;
  std::string group;
  std::string member;  // the guard group's normal member
  bool exit_only = false;

  friend bool operator==(const FuseTarget&, const FuseTarget&) = default;
};

struct ClaudeMonitorConfig {
  ControllerEndpoint endpoint;
  std::string route;
  std::string outlet;
  // Listener order is kept for reading out; equality compares them as a map.
  std::vector<std::pair<std::string, std::uint16_t>> listener_ports;
  std::vector<std::pair<std::string, std::string>> domains;  // rule kind, domain
  std::optional<std::string> device;
  std::set<std::string> other_listeners;
  std::shared_ptr<ExitMonitorState> exit_monitor;  // compared by identity

  friend bool operator==(const ClaudeMonitorConfig& a, const ClaudeMonitorConfig& b);
};

struct ExitTargets {
  bool guard_on = true;
  std::vector<ExitTarget> targets;  // empty when the guard is off
};

// The route a "tarvel-N<suffix>" name belongs to: N read as "+"? digits (leading zeros
// allowed) and 1 <= N <= route_count; else nothing.
std::optional<std::size_t> numbered_route(std::string_view name, std::string_view suffix, std::size_t route_count);

std::vector<PickEntry> derive_pick_entries(const json::Value& settings, const json::Value& config);
ExitTargets derive_exit_targets(const json::Value& settings, const json::Value& config);
// Nothing unless a controller endpoint exists and an exit monitor runs over `targets`.
std::expected<std::optional<ClaudeMonitorConfig>, AppError> derive_claude_monitor_config(
    const json::Value& settings, const json::Value& config, const std::optional<ControllerEndpoint>& endpoint,
    std::shared_ptr<ExitMonitorState> exit_monitor, const std::vector<ExitTarget>& targets);
std::vector<FuseTarget> derive_fuse_targets(const json::Value& settings, const json::Value& config);

// The readable forms the harness and the diagnostics show.
json::Value pick_entry_value(const PickEntry& entry);
json::Value exit_target_value(const ExitTarget& target);
json::Value fuse_target_value(const FuseTarget& target);
// Without the endpoint and the exit monitor reference.
json::Value claude_config_value(const ClaudeMonitorConfig& config);

}  // namespace tarvel::core
