// How a client judges a route's observations: the first failing part of its exit, its
// platforms, the browser leak report, the Chrome region and the system guard; and the
// small texts the client check words them with.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.h"

namespace tarvel::clients {

struct PlatformAdvice {
  std::string_view message;
  std::string_view advice;
};

// The Claude exit protection of the running route as copied from the engine.
struct ClaudeGuard {
  std::string route;                      // the route it protects
  std::optional<json::Value> last_report; // the Claude monitor's last report
};

// The platform target names of a client.
std::span<const std::string_view> client_service_targets(std::string_view client);

bool platform_target_usable(const json::Value& target);
bool other_target_usable(std::span<const json::Value> targets, std::string_view name);
const json::Value* find_by_name(std::span<const json::Value> targets, std::string_view name);

// The client's own target names, in table order, whose entry (the client check's own service
// result when it has the name, else the platform check's first target of that name) is
// missing or not usable.
std::vector<std::string> failing_own_targets(std::span<const json::Value> targets, std::string_view client,
                                             const json::Value* service);

// The platform check's targets, in order, that are neither one of the client's own nor usable.
std::vector<const json::Value*> failing_other_targets(std::span<const json::Value> targets, std::string_view client);

PlatformAdvice platform_failure_advice(const json::Value* result);

// The measured address when it is public, else the check's error text.
std::expected<std::string, std::string> public_ip_text(std::string_view text);

bool dns_warning_only(const json::Value& report);
bool dns_unknown_acceptable(const json::Value& report);

// Nothing when all passes, else the first failing part (exit, platform, browser, region,
// guard) and its message. `now` is seconds since 1970.
std::optional<std::pair<std::string, std::string>> client_exit_checks(const json::Value& observations,
                                                                      std::string_view route,
                                                                      const json::Value& settings,
                                                                      std::string_view client, bool web,
                                                                      const json::Value* service, double now);

std::optional<std::string> other_platforms_note(const json::Value& platform, std::string_view client,
                                                std::string_view display_name);

std::optional<std::string> claude_guard_policy_text(const ClaudeGuard& guard, const std::optional<std::string>& selected,
                                                    std::string_view route);

std::optional<std::string> fuse_text_unless_released(const std::optional<std::string>& fuse);

// Seconds since 1970 now.
double wall_seconds_now();

}  // namespace tarvel::clients
