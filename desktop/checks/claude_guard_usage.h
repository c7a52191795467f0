// What the usage job concludes from a guard status report about the system guard.
#pragma once

#include <optional>
#include <string_view>

#include "common/json/value.h"

namespace tarvel::checks {

enum class GuardVerdict { active, inactive, undecided };

inline constexpr double kGuardReportMaxAge = 120;

// Undecided without a report, for one older than 120 s or dated ahead of `now`, and for an
// unreachable service that needs anything but "start" or "install".
GuardVerdict guard_inactive_verdict(const std::optional<json::Value>& report, double now);
std::string_view guard_verdict_name(GuardVerdict verdict);

// The last path component, ASCII lower-cased, is the desktop, the core, the Claude
// installer, the TUN service or the probe helper.
bool excluded_client_file(std::string_view path);
// Only the Claude installer, as the direct branch leaves out.
bool claude_installer_file(std::string_view path);
std::string last_path_component(std::string_view path);

}  // namespace tarvel::checks
