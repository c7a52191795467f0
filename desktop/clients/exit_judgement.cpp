#include "desktop/clients/exit_judgement.h"

#include <array>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text/ip_address.h"
#include "desktop/checks/exit/address_checks.h"

namespace tarvel::clients {

namespace {

constexpr std::array<std::string_view, 1> kClaudeTargets{"Anthropic API"};
constexpr std::array<std::string_view, 1> kChatGptTargets{"ChatGPT"};
constexpr std::array<std::string_view, 1> kAntigravityTargets{"Antigravity"};

const json::Value& member(const json::Value* holder, std::string_view key) {
  static const json::Value null;
  const json::Value* found = holder != nullptr ? holder->get(key) : nullptr;
  return found != nullptr ? *found : null;
}

std::span<const json::Value> array_of(const json::Value& value, std::string_view key) {
  const json::Value* found = value.get(key);
  if (found == nullptr || !found->is_array()) return {};
  return found->as_array();
}

bool is_text(const json::Value& value, std::string_view text) { return value.is_string() && value.as_string() == text; }

bool same_address(std::string_view a, std::string_view b) {
  auto left = text::parse_ip_address(a);
  auto right = text::parse_ip_address(b);
  return left && right && left->v6 == right->v6 && left->bytes == right->bytes;
}

double number_or_zero(const json::Value& value) {
  if (value.is_double()) return value.as_double();
  if (value.is_u64()) return static_cast<double>(value.as_u64());
  if (value.is_i64()) return static_cast<double>(value.as_i64());
  return 0;
}

bool is_dns_section(const json::Value& section) { return is_text(member(&section, "key"), "dns"); }

bool other_sections_pass(std::span<const json::Value> sections) {
  for (const json::Value& section : sections) {
    if (is_dns_section(section)) continue;
    const json::Value& verdict = member(&section, "verdict");
    if (!is_text(verdict, "ok") && !is_text(verdict, "skipped")) return false;
  }
  return true;
}

bool report_is(const json::Value& report, std::string_view verdict) {
  return is_text(member(&report, "status"), "done") && is_text(member(&report, "verdict"), verdict);
}

}  // namespace

double wall_seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::span<const std::string_view> client_service_targets(std::string_view client) {
  if (client == "claude") return kClaudeTargets;
  if (client == "chatgpt") return kChatGptTargets;
  if (client == "antigravity") return kAntigravityTargets;
  return {};
}

bool platform_target_usable(const json::Value& target) {
  const json::Value& result = member(&target, "result");
  return is_text(result, "reachable") || is_text(result, "authentication_required");
}

const json::Value* find_by_name(std::span<const json::Value> targets, std::string_view name) {
  for (const json::Value& target : targets) {
    if (is_text(member(&target, "name"), name)) return &target;
  }
  return nullptr;
}

bool other_target_usable(std::span<const json::Value> targets, std::string_view name) {
  for (const json::Value& target : targets) {
    if (!is_text(member(&target, "name"), name) && platform_target_usable(target)) return true;
  }
  return false;
}

PlatformAdvice platform_failure_advice(const json::Value* result) {
  std::string_view word = result != nullptr && result->is_string() ? std::string_view(result->as_string()) : "";
  if (word == "failed") return {"连接失败。", "检查 DNS、链路连通性和服务状态后重试。"};
  if (word == "timeout") return {"连接超时。", "检查当前链路连通性，稍后重试。"};
  if (word == "rate_limited") return {"请求受限。", "等待服务商的限流时间结束后重试。"};
  if (word == "blocked_or_challenged") return {"访问被拒绝或需要验证。", "核对服务可用性后重新检测。"};
  return {"未取得可用响应。", "检查服务状态后重试。"};
}

std::expected<std::string, std::string> public_ip_text(std::string_view text) {
  auto checked = checks::check_public_ip_value(text);
  if (!checked) return std::unexpected(checked.error().text);
  return std::move(*checked);
}

bool dns_warning_only(const json::Value& report) {
  if (!report_is(report, "warn")) return false;
  auto sections = array_of(report, "sections");
  bool dns_warns = false;
  for (const json::Value& section : sections) {
    if (is_dns_section(section) && is_text(member(&section, "verdict"), "warn")) dns_warns = true;
  }
  return dns_warns && other_sections_pass(sections);
}

bool dns_unknown_acceptable(const json::Value& report) {
  if (!report_is(report, "unknown")) return false;
  auto sections = array_of(report, "sections");
  bool acceptable = false;
  for (const json::Value& section : sections) {
    if (!is_dns_section(section) || !is_text(member(&section, "verdict"), "unknown")) continue;
    bool some_ok = false;
    bool only_known = true;
    for (const json::Value& row : array_of(section, "rows")) {
      const json::Value& verdict = member(&row, "verdict");
      if (is_text(verdict, "ok")) {
        some_ok = true;
      } else if (!is_text(verdict, "unknown")) {
        only_known = false;
      }
    }
    if (some_ok && only_known) acceptable = true;
  }
  return acceptable && other_sections_pass(sections);
}

std::vector<std::string> failing_own_targets(std::span<const json::Value> targets, std::string_view client,
                                             const json::Value* service) {
  std::vector<std::string> failing;
  for (std::string_view name : client_service_targets(client)) {
    const json::Value* entry = nullptr;
    if (service != nullptr && is_text(member(service, "name"), name)) {
      entry = service;
    } else {
      entry = find_by_name(targets, name);
    }
    if (entry == nullptr || !platform_target_usable(*entry)) failing.emplace_back(name);
  }
  return failing;
}

std::optional<std::pair<std::string, std::string>> client_exit_checks(const json::Value& observations,
                                                                      std::string_view route,
                                                                      const json::Value& settings,
                                                                      std::string_view client, bool web,
                                                                      const json::Value* service, double now) {
  const json::Value* ip = observations.get("ip");
  if (!is_text(member(&observations, "via"), route) || member(ip, "mismatch") == json::Value(true)) {
    return std::pair<std::string, std::string>{"exit", "检测链路或实测出口与预期不一致。"};
  }

  const json::Value* platform = observations.get("platform");
  std::span<const json::Value> targets = platform != nullptr ? array_of(*platform, "targets") : std::span<const json::Value>();
  std::vector<std::string> failing = failing_own_targets(targets, client, service);
  if (!failing.empty()) {
    return std::pair<std::string, std::string>{"platform", fmt::format("{}平台可用性检测未通过。", fmt::join(failing, "、"))};
  }

  const json::Value* browser = observations.get("browser");
  const json::Value& report = member(browser, "report");
  bool browser_passes = is_text(member(&report, "status"), "done") &&
                        (is_text(member(&report, "verdict"), "ok") || (web && dns_warning_only(report)) ||
                         dns_unknown_acceptable(report));
  if (!browser_passes) {
    const json::Value& summary = member(&report, "summary");
    const json::Value& error = member(browser, "error");
    std::string message = summary.is_string() ? summary.as_string()
                          : error.is_string() ? error.as_string()
                                              : std::string("浏览器泄漏检测未通过。");
    return std::pair<std::string, std::string>{"browser", std::move(message)};
  }

  const json::Value* region = observations.get("region");
  const json::Value& measured = member(ip, "ip");
  std::string measured_text = measured.is_string() ? measured.as_string() : std::string();
  bool passed_over = !web && member(region, "skipped").is_string() && public_ip_text(measured_text).has_value();
  if (!passed_over) {
    bool passes = is_text(member(region, "route"), route) &&
                  member(region, "generation") == member(&observations, "generation") &&
                  now < number_or_zero(member(region, "expires_at"));
    if (passes) {
      if (const json::Value& errors = member(region, "errors"); errors.is_object()) {
        for (const auto& [key, value] : errors.as_object()) {
          if (key != "chrome" && value.truthy()) passes = false;
        }
      }
    }
    if (passes) {
      const json::Value& country = member(region, "exit_country");
      passes = country.is_string() && checks::check_country_code_value(country.as_string()).has_value();
    }
    const json::Value& region_ip = member(region, "ip");
    if (passes) passes = region_ip.is_string() && public_ip_text(region_ip.as_string()).has_value();
    if (passes) passes = same_address(region_ip.as_string(), measured_text);
    if (!passes) {
      const json::Value& error = member(region, "error");
      const json::Value& skipped = member(region, "skipped");
      std::string message = error.is_string()     ? error.as_string()
                            : skipped.is_string() ? skipped.as_string()
                                                  : std::string("Chrome 地区未通过核验，请检查出口并修复地区。");
      return std::pair<std::string, std::string>{"region", std::move(message)};
    }
  }

  const json::Value* guard = observations.get("guard");
  if (member(&settings, "system_guard_enabled") == json::Value(true) &&
      (member(guard, "active") != json::Value(true) || member(guard, "error").truthy())) {
    return std::pair<std::string, std::string>{"guard", "自动熔断已配置，但未确认正常运行。"};
  }
  return std::nullopt;
}

std::vector<const json::Value*> failing_other_targets(std::span<const json::Value> targets, std::string_view client) {
  auto own = client_service_targets(client);
  std::vector<const json::Value*> failing;
  for (const json::Value& target : targets) {
    const json::Value& name = member(&target, "name");
    bool is_own = false;
    for (std::string_view own_name : own) is_own = is_own || is_text(name, own_name);
    if (!is_own && !platform_target_usable(target)) failing.push_back(&target);
  }
  return failing;
}

std::optional<std::string> other_platforms_note(const json::Value& platform, std::string_view client,
                                                std::string_view display_name) {
  std::vector<std::string> parts;
  for (const json::Value* target : failing_other_targets(array_of(platform, "targets"), client)) {
    const json::Value& name = member(target, "name");
    std::string message(platform_failure_advice(target->get("result")).message);
    while (message.ends_with("。")) message.resize(message.size() - std::string_view("。").size());
    parts.push_back(fmt::format("{} {}", name.is_string() ? name.as_string() : std::string(), message));
  }
  if (parts.empty()) return std::nullopt;
  return fmt::format("{}；不影响启动 {}。", fmt::join(parts, "；"), display_name);
}

std::optional<std::string> claude_guard_policy_text(const ClaudeGuard& guard, const std::optional<std::string>& selected,
                                                    std::string_view route) {
  if (!selected) return std::string("暂时无法确认 Claude 出口保护策略。");
  if (*selected == "REJECT") {
    const json::Value* fuse = guard.last_report ? guard.last_report->get("fuse") : nullptr;
    if (fuse != nullptr && fuse->is_string() && fuse->as_string().starts_with("已熔断")) return fuse->as_string();
    return std::string("Claude 出口保护当前阻止连接。");
  }
  if (guard.route == route) return std::nullopt;
  return fmt::format("Claude 出口保护当前使用「{}」。", guard.route);
}

std::optional<std::string> fuse_text_unless_released(const std::optional<std::string>& fuse) {
  if (fuse && *fuse == "已放行") return std::nullopt;
  return fuse;
}

}  // namespace tarvel::clients
