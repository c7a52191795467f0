/*
 * Decides whether a client's traffic reaches the route under check, and answers with either the
 * endpoint it uses or the first obstacle found. review_capture_path reads the host's state, then
 * tests process bindings, the applied system proxy, the selected route, its expected exit and the
 * routing rules, returning at the first step that settles the matter. That order decides which
 * finding is reported when several apply. The small readers before it turn absent settings into
 * null, empty or default values, so the review can work on raw JSON.
 */
#include "desktop/clients/capture_path.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "desktop/browser/chrome_location.h"
#include "desktop/settings/full_lower.h"
#include "desktop/settings/guard_policy.h"
#include "desktop/settings/parse_port.h"
#include "desktop/settings/route_chains.h"
#include "desktop/settings/route_lookup.h"
#include "desktop/settings/service_catalog.h"

namespace tarvel::clients {

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

// An absent key and a null holder both yield one shared null value, so reads can be chained
// without checks. A found value is a reference into the holder and must not outlive it.
const json::Value& member(const json::Value* holder, std::string_view key) {
  static const json::Value null;
  const json::Value* found = holder != nullptr ? holder->get(key) : nullptr;
  return found != nullptr ? *found : null;
}

std::string text_of(const json::Value& value) { return value.is_string() ? value.as_string() : std::string(); }

CaptureObservation capture_observation(std::string_view code, std::string message, std::string advice) {
  return {std::string(code), std::move(message), std::move(advice)};
}

// A rule of the running smart routing that sends the client's service elsewhere.
CaptureObservation routing_observation(std::string message, std::string advice) {
  return capture_observation("routing", std::move(message), std::move(advice));
}

// Windows reads its own proxy settings; Linux the system proxy Tarvel keeps.
#ifdef _WIN32
constexpr std::string_view kProxyUnreadable = "无法读取 Windows 代理状态。";
constexpr std::string_view kOtherProxy = "Windows 使用其他代理或自动配置脚本，客户端路径未确认。";
#else
constexpr std::string_view kProxyUnreadable = "无法读取当前系统代理状态。";
constexpr std::string_view kOtherProxy = "系统代理使用其他代理或自动配置脚本，客户端路径未确认。";
#endif

// The fixed finding when the system proxy settings cannot be read; the cause is not shown.
CaptureObservation proxy_state_unreadable() {
  return capture_observation("retry", std::string(kProxyUnreadable), "重新检测以核对当前接管路径。");
}

std::string endpoint_text(std::string_view host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

}  // namespace

std::expected<json::Value, std::string> system_proxy_route_of(const json::Value& settings) {
  std::span<const json::Value> routes = settings_routes(settings);
  // A missing `system_proxy_route` reads as null and so equals the first route whose name is null;
  // the first route is the fallback after that.
  const json::Value& wanted = member(&settings, "system_proxy_route");
  for (const json::Value& route : routes) {
    if (member(&route, "name") == wanted) return route;
  }
  if (!routes.empty()) return routes.front();
  return std::unexpected(std::string(kPickCheckRoute));
}

std::optional<json::Value> smart_routing_entry(bool flag, const json::Value* settings) {
  if (!flag || settings == nullptr) return std::nullopt;
  const json::Value* smart = settings->get("smart_routing");
  if (smart == nullptr || !smart->is_object() || !member(smart, "enabled").truthy()) return std::nullopt;
  const json::Value* port = smart->get("port");
  return port != nullptr ? *port : json::Value(7900);
}

std::span<const json::Value> json_array_field(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return {};
  const json::Value* found = value.get(key);
  if (found == nullptr || !found->is_array()) return {};
  // The span views the array inside `value`, so the caller must keep `value` alive while using it.
  return found->as_array();
}

std::optional<RoutingConflict> category_route_targets(const json::Value& smart_routing, std::string_view client,
                                                      std::string_view route) {
  std::vector<json::Value> rules = settings::normalize_smart_rules(smart_routing);
  // Without categories, DIRECT rules are left out of the comparison; with categories set, a DIRECT
  // rule can be reported as a conflict.
  if (!member(&smart_routing, "categories").truthy()) {
    std::erase_if(rules, [](const json::Value& rule) { return member(&rule, "target") == json::Value("DIRECT"); });
  }
  const std::vector<std::string>* domains = settings::service_domains(client == "chatgpt" ? "openai" : client);
  if (domains == nullptr) return std::nullopt;
  for (const std::string& domain : *domains) {
    for (const json::Value& rule : rules) {
      std::string value = settings::full_lowercase(text_of(member(&rule, "value")));
      // Strips leading dots, so ".Anthropic.com" is matched as "anthropic.com"; a value made up of
      // dots alone becomes empty.
      value.erase(0, value.find_first_not_of('.') == std::string::npos ? value.size() : value.find_first_not_of('.'));
      if (!settings::domain_rule_matches(text_of(member(&rule, "kind")), value, domain)) continue;
      std::string target = text_of(member(&rule, "target"));
      if (target != route) return RoutingConflict{domain, target};
      // The first matching rule decides a domain: with targets A, then B for the same domain,
      // route A has no conflict, since B is not reached.
      break;
    }
  }
  return std::nullopt;
}

std::vector<std::string> ai_process_names(std::string_view client) {
  std::vector<std::string_view> names;
  if (client == "claude") {
    names = {"Claude.exe", "ClaudeSetup.exe", "Claude Setup.exe", "claude"};
  } else if (client == "chatgpt" || client == "openai") {
    names = {"ChatGPT.exe", "ChatGPT"};
  } else if (client == "codex") {
    names = {"Codex.exe", "codex", "openai.exe", "openai", "gptcli.exe", "gptcli", "gpt-cli.exe", "gpt-cli"};
  } else if (client == "antigravity") {
    names = {"Antigravity.exe", "Antigravity IDE.exe", "Antigravity", "agy.exe", "agy"};
  }
  std::vector<std::string> lowered;
  for (std::string_view name : names) {
    std::string lower = settings::full_lowercase(name);
    // "Claude.exe" gives "claude" and "claude.exe". The stem is copied out before `lower` is moved
    // away below.
    if (lower.ends_with(".exe")) lowered.push_back(lower.substr(0, lower.size() - 4));
    lowered.push_back(std::move(lower));
  }
  return lowered;
}

CaptureReview review_capture_path(CaptureHost& host, const CheckTarget& route, std::string_view client,
                                  std::string_view category, std::string_view program, ClientLaunchMode mode) {
  // A command-line session is answered before the host is asked anything, so it gets its path even
  // when the system proxy cannot be read.
  if (mode == ClientLaunchMode::cli) {
    return CapturePath{route.host, route.port, "命令行会话使用该链路的固定代理端口。"};
  }
  std::optional<json::Value> last_start = host.last_start_request();
  // The last start request, when it is an object, stands in for the current settings, so edits
  // made after the start do not affect the findings. `running` is a copy, which keeps the pointers
  // and spans taken from it below valid.
  json::Value running = last_start && last_start->is_object() ? *last_start : *host.current_settings();

  auto applied_check = host.check_system_proxy();
  if (!applied_check) {
    return capture_observation("retry", "无法读取当前系统代理状态。", "重新检测以核对当前接管路径。");
  }
  std::string applied = *applied_check;
  bool core_running = host.core_running();

  bool app_capture = false;
  if (core_running && host.tun_capture_up()) {
    std::vector<std::string> names;
    if (mode == ClientLaunchMode::web) {
      // Web mode looks for the browser's own process: "/opt/google/chrome/chrome" gives "chrome".
      std::string file = std::filesystem::path(std::string(program)).filename().string();
      if (!file.empty()) names.push_back(settings::full_lowercase(file));
    } else {
      names = ai_process_names(client);
    }
    std::vector<const json::Value*> bindings;
    for (const json::Value& binding : json_array_field(running, "bindings")) {
      if (binding.is_object()) bindings.push_back(&binding);
    }
    // Path bindings move ahead of the others and each group keeps its order, so an exact path wins
    // over a name listed earlier.
    std::stable_partition(bindings.begin(), bindings.end(),
                          [](const json::Value* b) { return member(b, "kind") == json::Value("path"); });
    const json::Value* matched = nullptr;
    for (const json::Value* binding : bindings) {
      std::string process = text_of(member(binding, "process"));
      const json::Value& kind = member(binding, "kind");
      if (kind == json::Value("name")) {
        std::string lower = settings::full_lowercase(process);
        if (std::find(names.begin(), names.end(), lower) != names.end()) matched = binding;
      } else if (kind == json::Value("path")) {
        // Paths here tell letter case apart, so the binding's path is compared as written.
        if (!program.empty() && browser::same_path(process, program)) matched = binding;
      }
      if (matched != nullptr) break;
    }
    // A matched binding with an empty route is no finding; the review goes on as if the process
    // were unbound.
    if (matched != nullptr && member(matched, "route").truthy()) {
      const json::Value& bound = member(matched, "route");
      if (!(bound.is_string() && bound.as_string() == route.name)) {
        return capture_observation("bindings", fmt::format("应用接管中的进程绑定指向「{}」。", text_of(bound)),
                           fmt::format("在应用绑定中核对该进程与「{}」的对应关系。", route.name));
      }
    }
    // With no proxy applied by this application, another proxy or a PAC script could still carry
    // the client's traffic, so the path stays unconfirmed even though TUN is up.
    if (applied.empty()) {
      auto proxy = host.system_proxy_settings();
      if (!proxy) return proxy_state_unreadable();
      if (member(&*proxy, "enabled").truthy() || member(&*proxy, "pac").truthy()) {
        return capture_observation("proxy", std::string(kOtherProxy),
                           "启用 Tarvel 系统代理后重新检测。");
      }
    }
    app_capture = true;
  }

  // Comes after the bindings, so while TUN is up a process bound elsewhere is reported even if the
  // proxy endpoint fits.
  if (applied == endpoint_text(route.host, route.port)) {
    return CapturePath{route.host, route.port, "系统代理使用该链路的固定端口。"};
  }

  bool to_smart_entry = false;
  std::uint16_t smart_port = 0;
  // The entry needs a running core and a start request; the current settings alone do not enable
  // it. A port that fails to parse leaves to_smart_entry false.
  if (auto entry = smart_routing_entry(core_running, last_start ? &*last_start : nullptr)) {
    if (auto port = settings::parse_port(&*entry)) {
      smart_port = *port;
      to_smart_entry = applied == endpoint_text(kLoopback, smart_port);
    }
  }

  if (applied.empty() && !app_capture) {
    return capture_observation("proxy", "系统代理和应用接管均未开启。", "开启 Tarvel 系统代理后重新检测。");
  }

  std::string selected;
  // Unlike in system_proxy_route_of, a chosen name that matches no route is kept rather than
  // replaced by the first route's. The fallback serves a choice that is absent, empty or not text.
  if (const json::Value& chosen = member(&running, "system_proxy_route"); chosen.is_string() && !chosen.as_string().empty()) {
    selected = chosen.as_string();
  } else if (auto routes = settings_routes(running); !routes.empty()) {
    selected = text_of(member(&routes.front(), "name"));
  }
  if (selected.empty() || selected != route.name) {
    return capture_observation("select_route", "系统代理或应用接管当前使用其他链路。",
                       fmt::format("在网络总览选择「{}」后重新检测。", route.name));
  }

  if (!applied.empty() && !to_smart_entry) {
    return capture_observation("proxy", "当前系统代理没有使用所选链路或智能分流入口。", "在总览重新开启 Tarvel 系统代理后检测。");
  }

  if (route.expected.empty() || settings::account_route_name(running) != route.name) {
    return capture_observation("exit", "该链路尚未配置可供应用分流使用的预期出口。",
                       "请核对服务商提供的固定出口，并在链路设置中填写预期 IP。");
  }

  const json::Value& smart = member(&running, "smart_routing");
  // The set holds the categories that are switched off, so membership is the finding.
  if (settings::normalize_rule_categories(smart).contains(std::string(category))) {
    return capture_observation("routing", "当前分流设置已禁用此客户端的服务分类。", "在分流规则中启用对应服务分类后重新检测。");
  }

  // Rules are examined when categories are in use, or when no proxy is applied and TUN does not
  // capture everything. The claude client under an exit guard skips this step altogether.
  if (!(client == "claude" && host.has_claude_guard())) {
    if (member(&smart, "categories").truthy() || (applied.empty() && !settings::tun_captures_all(running))) {
      if (auto conflict = category_route_targets(smart, client, route.name)) {
        return routing_observation(fmt::format("规则将 {} 发往「{}」。", conflict->domain, conflict->target),
                                   fmt::format("请核对这条规则与所选链路「{}」的设置。", route.name));
      }
    }
  }

  // Two cases are left by now: the proxy points at the smart entry, or no proxy is applied and TUN
  // carries the client. The checks above returned for the rest.
  if (to_smart_entry) return CapturePath{std::string(kLoopback), smart_port, "系统代理通过智能分流接管此服务。"};
  return CapturePath{route.host, route.port, "应用通过 TUN 分流接管。"};
}

// The two shapes share no key, so a reader can tell a finding from a path by the presence of
// `code`.
json::Value capture_review_json(const CaptureReview& review) {
  if (const auto* path = std::get_if<CapturePath>(&review)) {
    return json::Object{{"host", path->host}, {"port", json::Value::u64(path->port)}, {"description", path->description}};
  }
  const auto& found = std::get<CaptureObservation>(review);
  return json::Object{{"code", found.code}, {"message", found.message}, {"advice", found.advice}};
}

}  // namespace tarvel::clients
