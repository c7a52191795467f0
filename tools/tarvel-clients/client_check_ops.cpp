// Ops of the client table, discovery and the client check's verdict rules:
//   is_chrome_web_app_id {id} -> boolean; managed_cli_path {client} -> the path;
//   client_launch_mode {settings, client, payload} -> "desktop" | "cli" | "web";
//   discover_desktop_clients -> {client: target}; find_claude_desktop -> [folder];
//   is_console_executable {path} -> boolean;
//   browser_report_repairs {candidates, report} -> [word];
//   system_proxy_route_of {settings} -> the route; smart_routing_entry {flag, settings} -> port value | null;
//   category_route_targets {smart_routing, client, route} -> {domain, target} | null;
//   client_exit_checks {observations, route, settings, client, web, service} -> [key, message] | null;
//   platform_failure_advice {result} -> [message, advice];
//   other_platforms_note {platform, client, name} -> text | null;
//   claude_guard_policy_text {selected, guard_route, route, fuse} -> text | null;
//   dns_warning_only {report}, dns_unknown_acceptable {report} -> boolean; public_ip_text {text} -> the address.
#include <string_view>
#include <vector>

#include "desktop/clients/ai_client.h"
#include "desktop/clients/capture_path.h"
#include "desktop/clients/client_launch.h"
#include "desktop/clients/client_report.h"
#include "desktop/clients/exit_judgement.h"
#include "tools/tarvel-clients/ops.h"

namespace tarvel::tools {

namespace {

using settings::AppError;

// Keeps "no text" apart from empty text: nullopt becomes null, while an empty string stays a
// string.
json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

// The handlers capture nothing and read their input only from the command they are given, so the
// table may be used long after this call returns.
void add_client_check_ops(OpTable& ops) {
  ops.emplace("is_chrome_web_app_id", [](const json::Value& c) -> OpResult {
    return json::Value(clients::is_chrome_web_app_id(text_member(c, "id")));
  });
  ops.emplace("managed_cli_path", [](const json::Value& c) -> OpResult {
    return json::Value(clients::managed_cli_path(text_member(c, "client")).string());
  });
  // Absent settings or payload reach the mode choice as a JSON null, and an absent client as empty
  // text; none of them is refused here.
  ops.emplace("client_launch_mode", [](const json::Value& c) -> OpResult {
    return json::Value(clients::launch_mode_text(
        clients::client_launch_mode(member(c, "settings"), text_member(c, "client"), member(c, "payload"))));
  });
  ops.emplace("discover_desktop_clients", [](const json::Value&) -> OpResult {
    auto found = clients::discover_desktop_clients();
    // Discovery reports failure as bare text, so it is wrapped as a refusal here to give the reply
    // a code as well as a message.
    if (!found) return std::unexpected(AppError::refused(found.error()));
    return std::move(*found);
  });
  ops.emplace("find_claude_desktop", [](const json::Value&) -> OpResult {
    json::Array folders;
    for (const auto& folder : clients::find_claude_desktop()) folders.emplace_back(folder.string());
    return json::Value(std::move(folders));
  });
  ops.emplace("is_console_executable", [](const json::Value& c) -> OpResult {
    return json::Value(clients::is_console_executable(text_member(c, "path")));
  });
  // Candidates that are not strings are dropped, and the others keep their order.
  ops.emplace("browser_report_repairs", [](const json::Value& c) -> OpResult {
    std::vector<std::string> texts;
    for (const json::Value& word : clients::json_array_field(c, "candidates")) {
      if (word.is_string()) texts.push_back(word.as_string());
    }
    // These are views into the strings of texts, so they are taken only after that vector is
    // complete. Taking them inside the loop would leave them dangling once push_back reallocated,
    // and texts must stay unchanged until the call below is done.
    std::vector<std::string_view> candidates(texts.begin(), texts.end());
    json::Array words;
    for (auto& word : clients::browser_report_repairs(candidates, member(c, "report"))) words.emplace_back(word);
    return json::Value(std::move(words));
  });
  ops.emplace("system_proxy_route_of", [](const json::Value& c) -> OpResult {
    auto route = clients::system_proxy_route_of(member(c, "settings"));
    if (!route) return std::unexpected(AppError::refused(route.error()));
    return std::move(*route);
  });
  ops.emplace("smart_routing_entry", [](const json::Value& c) -> OpResult {
    // The lookup goes through get instead of member because the callee takes a pointer: absent and
    // null settings both become nullptr, and any other value is passed on as it is.
    const json::Value* settings = c.get("settings");
    auto entry = clients::smart_routing_entry(member(c, "flag").truthy(),
                                              settings != nullptr && !settings->is_null() ? settings : nullptr);
    return entry ? std::move(*entry) : json::Value();
  });
  ops.emplace("category_route_targets", [](const json::Value& c) -> OpResult {
    auto conflict = clients::category_route_targets(member(c, "smart_routing"), text_member(c, "client"),
                                                    text_member(c, "route"));
    // Null is the answer when there is no conflict to report, not a failure of the op.
    if (!conflict) return json::Value();
    return json::Value(json::Object{{"domain", conflict->domain}, {"target", conflict->target}});
  });
  ops.emplace("client_exit_checks", [](const json::Value& c) -> OpResult {
    // An absent and a null service both become nullptr, as with the settings of
    // smart_routing_entry. The time comes from the wall clock at the moment of the call, so a
    // command cannot fix it, and observations that carry times are best made relative to now.
    const json::Value* service = c.get("service");
    auto failing = clients::client_exit_checks(member(c, "observations"), text_member(c, "route"), member(c, "settings"),
                                               text_member(c, "client"), member(c, "web").truthy(),
                                               service != nullptr && !service->is_null() ? service : nullptr,
                                               clients::wall_seconds_now());
    if (!failing) return json::Value();
    // The order is part of the reply: the key first, then the message.
    return json::Value(json::Array{failing->first, failing->second});
  });
  ops.emplace("platform_failure_advice", [](const json::Value& c) -> OpResult {
    // The raw pointer is passed on, so an absent "result" arrives as nullptr while an explicit
    // null arrives as a pointer to a null value. The ops above that filter null merge these two
    // cases.
    auto advice = clients::platform_failure_advice(c.get("result"));
    return json::Value(json::Array{advice.message, advice.advice});
  });
  ops.emplace("other_platforms_note", [](const json::Value& c) -> OpResult {
    return optional_text(
        clients::other_platforms_note(member(c, "platform"), text_member(c, "client"), text_member(c, "name")));
  });
  ops.emplace("claude_guard_policy_text", [](const json::Value& c) -> OpResult {
    clients::ClaudeGuard guard{text_member(c, "guard_route"), std::nullopt};
    // The guard has a last report only when a fuse value is given. A fuse of false still makes the
    // report {"fuse": false}, whereas null or an absent key leaves the guard with no report at
    // all.
    if (const json::Value& fuse = member(c, "fuse"); !fuse.is_null()) guard.last_report = json::Object{{"fuse", fuse}};
    const json::Value& selected = member(c, "selected");
    // A selection that is absent or not a string becomes nullopt, which differs from selecting the
    // empty string. The two routes make no such difference: when absent they are empty text.
    std::optional<std::string> chosen = selected.is_string() ? std::optional<std::string>(selected.as_string()) : std::nullopt;
    return optional_text(clients::claude_guard_policy_text(guard, chosen, text_member(c, "route")));
  });
  ops.emplace("dns_warning_only", [](const json::Value& c) -> OpResult {
    return json::Value(clients::dns_warning_only(member(c, "report")));
  });
  ops.emplace("dns_unknown_acceptable", [](const json::Value& c) -> OpResult {
    return json::Value(clients::dns_unknown_acceptable(member(c, "report")));
  });
  ops.emplace("public_ip_text", [](const json::Value& c) -> OpResult {
    auto address = clients::public_ip_text(text_member(c, "text"));
    // Text that yields no address is answered with a refusal carrying the callee's reason, so a
    // caller never gets null from this op.
    if (!address) return std::unexpected(AppError::refused(address.error()));
    return std::move(*address);
  });
}

}  // namespace tarvel::tools
