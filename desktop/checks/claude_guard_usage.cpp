#include "desktop/checks/claude_guard_usage.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/text/unicode.h"

namespace tarvel::checks {

GuardVerdict guard_inactive_verdict(const std::optional<json::Value>& report, double now) {
  if (!report || !report->is_object()) return GuardVerdict::undecided;
  const json::Value* checked = report->get("checked_at");
  if (checked == nullptr || !checked->is_number()) return GuardVerdict::undecided;
  double at = checked->is_double() ? checked->as_double()
              : checked->is_u64()  ? static_cast<double>(checked->as_u64())
                                   : static_cast<double>(checked->as_i64());
  double age = now - at;
  if (!(age >= 0 && age <= kGuardReportMaxAge)) return GuardVerdict::undecided;
  const json::Value* unavailable = report->get("unavailable");
  if (unavailable != nullptr && unavailable->is_bool() && unavailable->as_bool()) {
    const json::Value* action = report->get("service_action");
    bool fixable = action != nullptr && action->is_string() &&
                   (action->as_string() == "start" || action->as_string() == "install");
    return fixable ? GuardVerdict::inactive : GuardVerdict::undecided;
  }
  const json::Value* active = report->get("active");
  if (active == nullptr || !active->is_bool()) return GuardVerdict::undecided;
  return active->as_bool() ? GuardVerdict::active : GuardVerdict::inactive;
}

std::string_view guard_verdict_name(GuardVerdict verdict) {
  switch (verdict) {
    case GuardVerdict::active:
      return "active";
    case GuardVerdict::inactive:
      return "inactive";
    case GuardVerdict::undecided:
      return "undecided";
  }
  return "undecided";
}

std::string last_path_component(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool claude_installer_file(std::string_view path) {
  std::string name = text::ascii_lower(last_path_component(path));
  return name == "claude setup.exe" || name == "claudesetup.exe" || name == "claude setup" || name == "claudesetup";
}

bool excluded_client_file(std::string_view path) {
  // The Windows names and the staged names without ".exe".
  static constexpr std::string_view kNames[] = {"tarvel.exe", "mihomo.exe", "tarveltunservice.exe",
                                                "tarvel",     "mihomo",     "tarveltunservice"};
  std::string name = text::ascii_lower(last_path_component(path));
  if (claude_installer_file(path)) return true;
  if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
  return name.size() >= 12 && name.starts_with("tarvel-probe");
}

}  // namespace tarvel::checks
