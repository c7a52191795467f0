#include "desktop/api/checks/trace_actions.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "common/sys/files.h"
#include "common/text/ip_address.h"
#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "common/yaml/reader.h"
#include "desktop/settings/file_read.h"
#include "desktop/settings/full_lower.h"

namespace tarvel::api {

namespace {


const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.as_object().find(key) : nullptr;
}

// At most `limit` bytes of the file; a FIFO or device at a path another program named is
// refused at once rather than waited on.
std::expected<std::string, AppError> read_prefix(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = sys::read_file_head(settings::sys_path(path), limit);
  if (!bytes) return std::unexpected(AppError::io(bytes.error()));
  return std::move(*bytes);
}

json::Value path_value(const std::vector<std::string>& path) {
  json::Array list;
  for (const auto& name : path) list.emplace_back(name);
  return list;
}

json::Value path_of(const imports::ProxyChainContext& context, const json::Value& target) {
  if (!target.is_string() || target.as_string().empty()) return json::Array{};
  return path_value(imports::expand_dialer_chain(context, target.as_string()));
}

void read_proxy_definitions(const std::string& config_path, imports::ProxyChainContext& context) {
  std::string lowered = settings::full_lowercase(config_path);
  if (lowered.empty() || !(lowered.ends_with(".yaml") || lowered.ends_with(".yml"))) return;
  auto bytes = read_prefix(config_path, kConfigReadLimit);
  if (!bytes) return;
  auto document = yaml::yaml_load(*bytes);
  if (!document) return;
  const json::Value* proxies = member(*document, "proxies");
  if (proxies == nullptr || !proxies->is_array()) return;
  for (const auto& proxy : proxies->as_array()) {
    const json::Value* name = member(proxy, "name");
    if (json::truthy(name)) context.proxies.set(text::py_str(*name), proxy);
  }
}

void read_group_selections(const ProxySoftwareController& controller, imports::ProxyChainContext& context) {
  auto reply = controller.get_json("/proxies");
  if (!reply) return;
  const json::Value* proxies = member(*reply, "proxies");
  if (proxies == nullptr || !proxies->is_object()) return;
  for (const auto& [name, proxy] : proxies->as_object()) {
    const json::Value* now = member(proxy, "now");
    if (json::truthy(now)) context.selections.emplace_back(name, text::py_str(*now));
  }
}

// A required request: a refused secret passes through, anything else is one failure text.
std::expected<json::Value, AppError> required(std::expected<json::Value, AppError> reply) {
  if (reply) return reply;
  if (reply.error().code == settings::ErrorCode::permission_denied) return reply;
  return std::unexpected(AppError::refused(std::string(kControllerReadFailed)));
}

bool is_process_rule(const json::Value& type) {
  if (!type.is_string()) return false;
  const std::string& t = type.as_string();
  return t == "ProcessNameRegex" || t == "ProcessPathRegex" || t == "ProcessName" || t == "ProcessPath";
}

json::Value group_member(const json::Value& summary, std::string_view key) {
  const json::Value* value = member(summary, key);
  return value != nullptr ? *value : json::Value();
}

json::Array active_groups(const json::Array& connections, const imports::ProxyChainContext& context) {
  std::vector<json::Object> groups;
  std::unordered_map<std::string, std::size_t> by_key;
  for (const auto& connection : connections) {
    json::Value summary = imports::summarize_connection(connection);
    if (!summary.is_object() || !json::truthy(member(summary, "rule"))) continue;
    json::Value process = group_member(summary, "process");
    if (!process.truthy()) process = json::Value("未知进程");
    json::Value rule = group_member(summary, "rule");
    json::Value payload = group_member(summary, "payload");
    json::Value chain = group_member(summary, "chain");
    std::string key = text::json_text(json::Array{process, rule, payload, chain});
    auto [found, fresh] = by_key.try_emplace(std::move(key), groups.size());
    if (fresh) {
      groups.push_back(json::Object{{"process", std::move(process)},
                                    {"rule", std::move(rule)},
                                    {"payload", std::move(payload)},
                                    {"chain", std::move(chain)},
                                    {"count", json::Value::u64(0)},
                                    {"hosts", json::Array{}}});
    }
    json::Object& group = groups[found->second];
    json::Value* count = group.find("count");
    *count = json::Value::u64(count->as_u64() + 1);
    const json::Value* host = member(summary, "host");
    json::Array& hosts = group.find("hosts")->as_array();
    if (json::truthy(host) && hosts.size() < 3 && std::find(hosts.begin(), hosts.end(), *host) == hosts.end()) {
      hosts.push_back(*host);
    }
  }
  std::stable_sort(groups.begin(), groups.end(), [](const json::Object& a, const json::Object& b) {
    return a.find("count")->as_u64() > b.find("count")->as_u64();
  });
  if (groups.size() > 20) groups.resize(20);
  json::Array out;
  for (auto& group : groups) {
    const json::Value* chain = group.find("chain");
    json::Value path = json::Array{};
    if (chain->is_array() && !chain->as_array().empty()) path = path_of(context, chain->as_array().back());
    group.push_back("path", std::move(path));
    out.emplace_back(std::move(group));
  }
  return out;
}

}  // namespace

std::expected<core::ControllerReply, AppError> ProxySoftwareController::send_controller_request(
    std::string_view method, std::string_view path, const std::optional<json::Value>& body) const {
  return imports::controller_request(software_, method, path, body, body ? 30.0 : 5.0);
}

std::expected<json::Value, AppError> ProxySoftwareController::get_json(std::string_view path) const {
  return imports::controller_get(software_, path);
}

std::expected<json::Array, AppError> ProxySoftwareController::fetch_connections() const {
  auto reply = get_json("/connections");
  if (!reply) return std::unexpected(reply.error());
  const json::Value* list = member(*reply, "connections");
  if (list == nullptr || !list->is_array()) return json::Array{};
  return list->as_array();
}

std::expected<ProxyTrace, AppError> analyse_proxy_software_rules(imports::ProxySoftwareFinder& finder, std::uint32_t pid,
                                                                 std::optional<std::uint16_t> system_proxy_port) {
  std::vector<std::uint16_t> ports = finder.listening_ports_of_process(pid, system_proxy_port);
  auto located = finder.locate_proxy_software(pid, ports);
  if (!located) return std::unexpected(AppError::refused(located.error()));
  ProxyTrace trace;
  trace.controller = std::make_shared<ProxySoftwareController>(std::move(*located));
  const ProxySoftwareController& controller = *trace.controller;
  read_proxy_definitions(controller.config_path(), trace.context);
  read_group_selections(controller, trace.context);

  auto configs = required(controller.get_json("/configs"));
  if (!configs) return std::unexpected(configs.error());
  const json::Value* mode = member(*configs, "mode");
  std::string mode_text = mode != nullptr && mode->is_string() ? settings::full_lowercase(mode->as_string()) : "";

  auto rules_reply = required(controller.get_json("/rules"));
  if (!rules_reply) return std::unexpected(rules_reply.error());
  json::Array rules;
  if (const json::Value* list = member(*rules_reply, "rules"); list != nullptr && list->is_array()) rules = list->as_array();
  json::Value match("");
  for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule) {
    const json::Value* type = member(*rule, "type");
    if (type != nullptr && type->is_string() && type->as_string() == "Match") {
      json::Value target = rule_field(*rule, "proxy");
      if (target.is_string()) match = std::move(target);
      break;
    }
  }
  json::Array process_rules;
  for (const auto& rule : rules) {
    if (process_rules.size() >= 40) break;
    const json::Value* type = member(rule, "type");
    if (type == nullptr || !is_process_rule(*type)) continue;
    json::Value target = rule_field(rule, "proxy");
    json::Value path = path_of(trace.context, target);
    process_rules.push_back(json::Object{{"type", *type},
                                         {"payload", rule_field(rule, "payload")},
                                         {"target", std::move(target)},
                                         {"path", std::move(path)}});
  }

  auto connections = controller.fetch_connections();
  if (!connections) {
    auto failure = required(std::unexpected(connections.error()));
    return std::unexpected(failure.error());
  }
  json::Array active = active_groups(*connections, trace.context);

  json::Value match_path = path_of(trace.context, match);
  trace.analysis = json::Object{{"ok", true},
                                {"transport", controller.software().address.pipe_path.empty() ? "tcp" : "pipe"},
                                {"mode", std::move(mode_text)},
                                {"rules", json::Value::u64(rules.size())},
                                {"match", std::move(match)},
                                {"match_path", std::move(match_path)},
                                {"process_rules", std::move(process_rules)},
                                {"active", std::move(active)}};
  return trace;
}

std::optional<std::string> proxy_owner_label(const std::optional<std::string>& client, const json::Value& owner) {
  if (client) return client;
  const json::Value* process = member(owner, "process");
  if (process != nullptr && process->is_string()) return process->as_string();
  return std::nullopt;
}

json::Value rule_field(const json::Value& rule, std::string_view key) {
  const json::Value* value = member(rule, key);
  return value != nullptr ? *value : json::Value("");
}

std::expected<std::optional<json::Value>, AppError> summarize_proxy_config_file(const std::filesystem::path& path) {
  auto bytes = read_prefix(path, kSummaryReadLimit + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > kSummaryReadLimit) return std::optional<json::Value>();
  auto document = yaml::yaml_load(*bytes);
  if (!document) return std::unexpected(AppError::refused(document.error().message));
  json::Value mapping = document->truthy() ? std::move(*document) : json::Value(json::Object{});
  if (!mapping.is_object()) return std::optional<json::Value>();
  std::string mode;
  if (const json::Value* value = member(mapping, "mode")) mode = settings::full_lowercase(text::py_str(*value));
  std::uint64_t rules = 0;
  if (const json::Value* value = member(mapping, "rules"); value != nullptr && value->is_array()) {
    rules = value->as_array().size();
  }
  std::uint64_t groups = 0;
  if (const json::Value* value = member(mapping, "proxy-groups")) {
    if (value->is_array()) groups = value->as_array().size();
    if (value->is_object()) groups = value->as_object().size();
    if (value->is_string()) groups = text::code_point_count(value->as_string());
  }
  std::uint64_t providers = 0;
  if (const json::Value* value = member(mapping, "rule-providers"); value != nullptr && value->is_object()) {
    providers = value->as_object().size();
  }
  return std::optional<json::Value>(json::Object{{"mode", std::move(mode)},
                                                 {"rules", json::Value::u64(rules)},
                                                 {"groups", json::Value::u64(groups)},
                                                 {"providers", json::Value::u64(providers)}});
}

std::expected<std::string, AppError> read_payload_ip(const json::Value& payload, std::string_view name) {
  const json::Value* value = member(payload, name);
  if (value == nullptr || !value->is_string() || value->as_string().empty()) return std::string();
  auto address = text::parse_ip_address(value->as_string());
  if (!address || !address->zone.empty()) return std::unexpected(AppError::refused("invalid IP address syntax"));
  return address->to_string();
}

std::optional<std::string> system_route_name(const json::Value& settings) {
  const json::Value* chosen = member(settings, "system_proxy_route");
  if (chosen != nullptr && chosen->is_string() && !chosen->as_string().empty()) return chosen->as_string();
  const json::Value* routes = member(settings, "routes");
  if (routes == nullptr || !routes->is_array() || routes->as_array().empty()) return std::nullopt;
  const json::Value* first = member(routes->as_array().front(), "name");
  if (first != nullptr && first->is_string()) return first->as_string();
  return std::nullopt;
}

}  // namespace tarvel::api
