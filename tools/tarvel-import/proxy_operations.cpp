#include "tools/tarvel-import/proxy_operations.h"

#include "desktop/import/controller_client.h"
#include "desktop/import/dns_section.h"
#include "desktop/import/proxy_clone.h"
#include "desktop/import/proxy_locator.h"
#include "desktop/import/system_proxy_owner.h"
#include "desktop/platform/internet_settings.h"
#include "tools/tool-session/session.h"

namespace tarvel::tools {

namespace {

using settings::AppError;
using Result = std::expected<json::Value, AppError>;

std::string text_of(const json::Value& command, std::string_view key) {
  const json::Value& value = member(command, key);
  return value.is_string() ? value.as_string() : std::string();
}

std::optional<std::uint64_t> unsigned_of(const json::Value& command, std::string_view key) {
  const json::Value& value = member(command, key);
  if (value.is_u64()) return value.as_u64();
  return std::nullopt;
}

json::Value software_value(const imports::ProxySoftware& software) {
  return json::Object{{"config_path", software.config_path},
                      {"pipe", software.address.pipe_path},
                      {"tcp", software.address.tcp},
                      {"secret", software.secret}};
}

imports::ProxySoftware software_of(const json::Value& value) {
  imports::ProxySoftware software;
  software.config_path = text_of(value, "config_path");
  software.address.pipe_path = text_of(value, "pipe");
  software.address.tcp = text_of(value, "tcp");
  software.secret = text_of(value, "secret");
  return software;
}

json::Value ports_value(const std::vector<std::uint16_t>& ports) {
  json::Array list;
  for (auto port : ports) list.push_back(json::Value::u64(port));
  return list;
}

std::expected<json::Value, AppError> proxy_settings_reading() {
  return platform::system_proxy_status(*platform::default_internet_settings_store());
}

}  // namespace

const std::map<std::string, ProxyOperation, std::less<>>& proxy_operations() {
  static const auto* table = new std::map<std::string, ProxyOperation, std::less<>>{
      {"parse_proxy_server_value",
       [](const json::Value& command) -> Result {
         auto entry = imports::parse_proxy_server_value(text_of(command, "text"));
         if (!entry) return json::Value();
         return json::Object{{"scheme", entry->scheme}, {"host", entry->host}, {"port", json::Value::u64(entry->port)}};
       }},
      {"is_loopback_host",
       [](const json::Value& command) -> Result { return json::Value(imports::is_loopback_host(text_of(command, "host"))); }},
      {"proxy_software_display_name",
       [](const json::Value& command) -> Result {
         return json::Value(imports::proxy_software_display_name(text_of(command, "name")));
       }},
      {"process_image_name",
       [](const json::Value& command) -> Result {
         return json::Value(imports::process_image_name(static_cast<std::uint32_t>(unsigned_of(command, "pid").value_or(0))));
       }},
      {"find_system_proxy_owner",
       [](const json::Value& command) -> Result {
         auto owner = imports::find_system_proxy_owner(proxy_settings_reading, json::truthy(command.get("core_running")),
                                                       member(command, "settings"));
         return owner ? std::move(*owner) : json::Value();
       }},
      {"listening_ports_of_process",
       [](const json::Value& command) -> Result {
         std::optional<std::uint16_t> except;
         if (auto port = unsigned_of(command, "except"); port && *port <= 65535) except = static_cast<std::uint16_t>(*port);
         auto pid = static_cast<std::uint32_t>(unsigned_of(command, "pid").value_or(0));
         return ports_value(imports::listening_ports_of_process(pid, except));
       }},
      {"inspect_proxy_software",
       [](const json::Value& command) -> Result {
         auto software = imports::inspect_proxy_software(member(command, "owner"));
         if (!software) return std::unexpected(AppError::refused(software.error()));
         return software_value(*software);
       }},
      {"controller_request",
       [](const json::Value& command) -> Result {
         std::optional<json::Value> body;
         if (const json::Value* given = command.get("body"); given != nullptr && !given->is_null()) body = *given;
         const json::Value& timeout = member(command, "timeout");
         double seconds = timeout.is_double() ? timeout.as_double() : timeout.is_u64() ? static_cast<double>(timeout.as_u64()) : 5.0;
         std::string method = text_of(command, "method");
         auto reply = imports::controller_request(software_of(member(command, "software")), method.empty() ? "GET" : method,
                                                  text_of(command, "path"), body, seconds);
         if (!reply) return std::unexpected(reply.error());
         auto text = imports::decode_controller_text(reply->body);
         return json::Object{{"status", json::Value::u64(reply->status)},
                             {"body", text ? json::Value(std::move(*text)) : json::Value()}};
       }},
      {"probe_controller",
       [](const json::Value& command) -> Result {
         return json::Value(imports::probe_controller(software_of(member(command, "software"))));
       }},
      {"build_dns_section",
       [](const json::Value& command) -> Result {
         return imports::build_dns_section(member(command, "dns"), text_of(command, "group"),
                                           json::truthy(command.get("geosite")));
       }},
      {"render_dns_block",
       [](const json::Value& command) -> Result { return json::Value(imports::render_dns_block(member(command, "section"))); }},
      {"clone_proxy_software_rules",
       [](const json::Value& command) -> Result {
         const json::Value& nodes = member(command, "nodes");
         return imports::clone_proxy_software_rules(text_of(command, "client"), member(command, "analysis"),
                                                    member(command, "results"),
                                                    nodes.is_object() ? nodes.as_object() : json::Object{},
                                                    json::truthy(command.get("include_secrets")));
       }},
      {"replace_dns_block",
       [](const json::Value& command) -> Result {
         return json::Value(imports::replace_dns_block(text_of(command, "text"), text_of(command, "block")));
       }},
  };
  return *table;
}

}  // namespace tarvel::tools
