// tarvel-import session: the import functions driven from tests, one command at a time.
//
// One JSON command {"op": ..., ...} per input line; one compact UTF-8 line per command, in
// order: {"ok":true,"value":V} or {"ok":false,"code":C,"error":T}. A plain message of a
// function is refused with the code "action_refused"; an application error keeps its code.
// End of input ends the tool. Integers beyond 64 bits are answered as decimal texts.
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/files.h"
#include "common/text/py_str.h"
#include "desktop/core/config_client.h"
#include "desktop/import/clash_file.h"
#include "desktop/import/cloud_config.h"
#include "desktop/import/cloud_device.h"
#include "desktop/import/cloud_sync.h"
#include "desktop/import/ssh_runner.h"
#include "desktop/settings/app_dir.h"
#include "desktop/import/clash_verge_config.h"
#include "desktop/import/clash_yaml.h"
#include "desktop/import/content_disposition.h"
#include "desktop/import/http_get.h"
#include "desktop/import/network_template.h"
#include "desktop/import/py_text.h"
#include "desktop/import/share_links.h"
#include "desktop/import/subscription_content.h"
#include "desktop/import/subscription_download.h"
#include "desktop/import/node_state.h"
#include "desktop/import/subscription_change.h"
#include "desktop/import/subscription_lookup.h"
#include "desktop/import/subscription_merge.h"
#include "desktop/import/subscription_usage.h"
#include "desktop/import/template_refs.h"
#include "desktop/import/url_split.h"
#include "desktop/settings/app_error.h"
#include "tools/tarvel-import/proxy_operations.h"
#include "tools/tool-session/session.h"

namespace {

namespace json = tarvel::json;
namespace imports = tarvel::imports;
using tarvel::settings::AppError;
using Result = std::expected<json::Value, AppError>;
using Operation = std::function<Result(const json::Value&)>;

std::unexpected<AppError> refused(std::string message) { return std::unexpected(AppError::refused(std::move(message))); }

std::expected<std::string, AppError> text_arg(const json::Value& command, std::string_view key) {
  const json::Value* v = command.get(key);
  if (v == nullptr || !v->is_string()) {
    return std::unexpected(AppError::internal("the command needs the text member " + std::string(key)));
  }
  return v->as_string();
}

std::optional<std::string_view> optional_text_arg(const json::Value& command, std::string_view key) {
  const json::Value* v = command.get(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

const json::Value& value_arg(const json::Value& command, std::string_view key) {
  static const json::Value* null = new json::Value();
  const json::Value* v = command.get(key);
  return v != nullptr ? *v : *null;
}

json::Value int128_value(__int128 n) {
  if (n >= 0 && n <= static_cast<__int128>(UINT64_MAX)) return json::Value::u64(static_cast<std::uint64_t>(n));
  if (n < 0 && n >= static_cast<__int128>(INT64_MIN)) return json::Value::i64(static_cast<std::int64_t>(n));
  return json::Value(imports::int128_text(n));
}

json::Value text_list(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// Applies `f` to the command's text member `key`.
template <typename F>
Operation on_text(std::string_view key, F f) {
  return [key, f](const json::Value& command) -> Result {
    auto text = text_arg(command, key);
    if (!text) return std::unexpected(text.error());
    return f(*text);
  };
}

Result parse_content(const json::Value& command) {
  std::string bytes;
  if (auto file = optional_text_arg(command, "file")) {
    auto read = tarvel::sys::read_whole_file(std::string(*file));
    if (!read) return std::unexpected(AppError::internal("cannot open " + std::string(*file) + ": " + read.error().text()));
    bytes = std::move(*read);
  } else {
    auto text = text_arg(command, "text");
    if (!text) return std::unexpected(text.error());
    bytes = std::move(*text);
  }
  auto parsed = imports::parse_subscription_content(bytes);
  if (!parsed) return refused(parsed.error());
  return json::Object{{"nodes", std::move(parsed->nodes)}, {"unsupported", json::Value::u64(parsed->unsupported)}};
}

const json::Object& object_arg(const json::Value& command, std::string_view key) {
  static const json::Object* empty = new json::Object();
  const json::Object* v = value_arg(command, key).if_object();
  return v != nullptr ? *v : *empty;
}

std::uint64_t count_arg(const json::Value& command, std::string_view key) {
  const json::Value& v = value_arg(command, key);
  return v.is_u64() ? v.as_u64() : 0;
}

Result split_url(const json::Value& command) {
  auto text = text_arg(command, "text");
  if (!text) return std::unexpected(text.error());
  auto split = tarvel::imports::url_split(*text);
  if (!split) return refused(split.error());
  return json::Object{{"scheme", split->scheme}, {"netloc", split->netloc}, {"path", split->path},
                      {"query", split->query}, {"fragment", split->fragment}};
}

Result ensure_for_url(const json::Value& command) {
  auto url = text_arg(command, "url");
  if (!url) return std::unexpected(url.error());
  json::Value settings = value_arg(command, "settings");
  auto index = imports::ensure_subscription_for_url(settings, *url);
  if (!index) return std::unexpected(index.error());
  return json::Object{{"index", json::Value::u64(*index)}, {"settings", std::move(settings)}};
}

Result refresh(const json::Value& command) {
  auto url = text_arg(command, "url");
  if (!url) return std::unexpected(url.error());
  json::Value settings = value_arg(command, "settings");
  const json::Value& parsed = value_arg(command, "parsed");
  auto merged = imports::refresh_subscription(settings, *url, object_arg(parsed, "nodes"), count_arg(parsed, "skipped"));
  if (!merged) return std::unexpected(merged.error());
  return json::Object{{"index", json::Value::u64(merged->index)},
                      {"record", tarvel::settings::subscription_to_value(merged->record)},
                      {"settings", std::move(settings)}};
}

Result apply_change(const json::Value& command) {
  auto url = text_arg(command, "url");
  if (!url) return std::unexpected(url.error());
  std::optional<json::Value> edit_id;
  if (const json::Value* id = command.get("edit_id")) edit_id = *id;
  return imports::apply_subscription_change(value_arg(command, "settings"), *url,
                                            optional_text_arg(command, "name").value_or(""),
                                            value_arg(command, "download"), edit_id);
}

imports::ReferenceRenames rename_table(const json::Value& given) {
  imports::ReferenceRenames table;
  if (const json::Object* members = given.if_object()) {
    for (const auto& [key, value] : *members) table[key] = tarvel::text::py_str_utf8(value);
  }
  return table;
}

// One builder over all calls, so that its cache, names and ports show.
Result chain_routes(const json::Value& command) {
  const json::Value* include = command.get("include_secrets");
  auto builder = imports::new_template_builder(include == nullptr || include->truthy());
  json::Array names;
  if (const json::Array* calls = value_arg(command, "calls").if_array()) {
    for (const json::Value& call : *calls) {
      const json::Value* chain = call.is_array() && !call.as_array().empty() ? &call.as_array()[0] : nullptr;
      const json::Value* label = call.is_array() && call.as_array().size() > 1 ? &call.as_array()[1] : nullptr;
      std::vector<std::string> chain_names;
      if (chain != nullptr && chain->is_array()) {
        for (const json::Value& name : chain->as_array()) chain_names.push_back(tarvel::text::py_str_utf8(name));
      }
      auto route = imports::route_for_chain(builder, chain_names,
                                            label != nullptr && label->is_string() ? label->as_string() : "",
                                            object_arg(command, "source_nodes"));
      names.push_back(route ? json::Value(*route) : json::Value());
    }
  }
  return json::Object{{"names", std::move(names)}, {"nodes", std::move(builder.nodes)}, {"routes", std::move(builder.routes)}};
}

const std::map<std::string, Operation, std::less<>>& operations() {
  static const auto* table = new std::map<std::string, Operation, std::less<>>{
      {"py_strip", on_text("text", [](const std::string& t) -> Result { return json::Value(imports::py_strip(t)); })},
      {"split_share_lines",
       on_text("text", [](const std::string& t) -> Result { return text_list(imports::split_share_lines(t)); })},
      {"b64decode", on_text("text", [](const std::string& t) -> Result {
         auto decoded = imports::b64decode(t);
         if (!decoded) return refused(decoded.error());
         return json::Value(std::move(*decoded));
       })},
      {"py_int", [](const json::Value& command) -> Result {
         auto n = imports::py_int(command.get("value"));
         if (!n) return refused(n.error());
         return int128_value(*n);
       }},
      {"template_int", [](const json::Value& command) -> Result {
         auto n = imports::template_int(value_arg(command, "value"));
         if (!n) return refused(n.error());
         return json::Value(static_cast<long long>(*n));
       }},
      {"is_truthy", [](const json::Value& command) -> Result {
         const json::Value* v = imports::is_truthy(command.get("value"));
         return v != nullptr ? *v : json::Value();
       }},
      {"py_str", [](const json::Value& command) -> Result {
         return json::Value(tarvel::text::py_str_utf8(value_arg(command, "value")));
       }},
      {"py_str_list", [](const json::Value& command) -> Result {
         return text_list(imports::py_str_list(value_arg(command, "value")));
       }},
      {"lookup_domain_policy", [](const json::Value& command) -> Result {
         auto host = text_arg(command, "host");
         if (!host) return std::unexpected(host.error());
         imports::DomainPolicyMap map;
         if (const json::Object* given = value_arg(command, "map").if_object()) {
           for (const auto& [key, value] : *given) map.insert_or_assign(key, value);
         }
         const json::Value* found = imports::lookup_domain_policy(*host, map);
         return found != nullptr ? *found : json::Value();
       }},
      {"url_unquote", on_text("text", [](const std::string& t) -> Result { return json::Value(imports::url_unquote(t)); })},
      {"share_query", on_text("query", [](const std::string& q) -> Result { return json::Value(imports::share_query(q)); })},
      {"share_link_port", on_text("netloc", [](const std::string& netloc) -> Result {
         auto port = imports::share_link_port(netloc);
         if (!port) return refused(port.error());
         return *port ? json::Value(**port) : json::Value();
       })},
      {"parse_share_link", on_text("line", [](const std::string& line) -> Result {
         auto node = imports::parse_share_link(line);
         if (!node) return refused(node.error());
         return json::Array{json::Value(std::move(node->first)), json::Value(std::move(node->second))};
       })},
      {"parse_subscription_content", parse_content},
      {"import_clash_yaml", [](const json::Value& command) -> Result {
         auto parsed = imports::import_clash_yaml(value_arg(command, "root"));
         if (!parsed) return std::unexpected(parsed.error());
         return json::Object{{"nodes", std::move(parsed->nodes)}, {"skipped", json::Value::u64(parsed->unsupported)}};
       }},
      {"import_clash_file", on_text("path", [](const std::string& path) -> Result {
         auto parsed = imports::import_clash_file(path);
         if (!parsed) return std::unexpected(parsed.error());
         return json::Object{{"nodes", std::move(parsed->nodes)}, {"skipped", json::Value::u64(parsed->unsupported)}};
       })},
      {"find_clash_verge_config", [](const json::Value&) -> Result {
         auto found = imports::find_clash_verge_config();
         return found ? json::Value(found->string()) : json::Value();
       }},
      {"parse_subscription_userinfo", [](const json::Value& command) -> Result {
         return imports::parse_subscription_userinfo(optional_text_arg(command, "text"));
       }},
      {"mark_no_expiry", [](const json::Value& command) -> Result {
         std::vector<std::string> names;
         if (const json::Array* given = value_arg(command, "names").if_array()) {
           for (const auto& name : *given) {
             if (name.is_string()) names.push_back(name.as_string());
           }
         }
         return imports::mark_no_expiry(value_arg(command, "usage"), names);
       }},
      {"content_disposition_file_name", [](const json::Value& command) -> Result {
         return json::Value(imports::content_disposition_file_name(optional_text_arg(command, "text")));
       }},
      {"url_split", split_url},
      {"url_hostname", on_text("netloc", [](const std::string& netloc) -> Result {
         auto host = tarvel::imports::url_hostname(netloc);
         return host ? json::Value(std::move(*host)) : json::Value();
       })},
      {"url_host_and_port", on_text("netloc", [](const std::string& netloc) -> Result {
         auto [host, port] = tarvel::imports::url_host_and_port(netloc);
         return json::Array{json::Value(std::move(host)), port ? json::Value(std::move(*port)) : json::Value()};
       })},
      {"validate_subscription_url", on_text("text", [](const std::string& t) -> Result {
         auto host = tarvel::imports::validate_subscription_url(t);
         if (!host) return refused(host.error());
         return json::Value(std::move(*host));
       })},
      {"carry_over_node_state", [](const json::Value& command) -> Result {
         return imports::carry_over_node_state(value_arg(command, "value"));
       }},
      {"object_without_keys", [](const json::Value& command) -> Result {
         std::vector<std::string> keys;
         if (const json::Array* given = value_arg(command, "keys").if_array()) {
           for (const auto& key : *given) {
             if (key.is_string()) keys.push_back(key.as_string());
           }
         }
         return imports::object_without_keys(object_arg(command, "object"), keys);
       }},
      {"now_timestamp_text", [](const json::Value&) -> Result { return json::Value(imports::now_timestamp_text()); }},
      {"ensure_subscription_for_url", ensure_for_url},
      {"refresh_subscription", refresh},
      {"remap_template_target", [](const json::Value& command) -> Result {
         return imports::remap_template_target(rename_table(value_arg(command, "table")), value_arg(command, "value"));
       }},
      {"rename_by_index", [](const json::Value& command) -> Result {
         return imports::rename_by_index(object_arg(command, "map"), value_arg(command, "value"));
       }},
      {"strip_node_marker", [](const json::Value& command) -> Result {
         return json::Value(imports::strip_node_marker(value_arg(command, "value")));
       }},
      {"remap_rule_targets", [](const json::Value& command) -> Result {
         return json::Value(imports::remap_rule_targets(rename_table(value_arg(command, "table")), command.get("rules")));
       }},
      {"route_node_names", [](const json::Value& command) -> Result {
         return text_list(imports::route_node_names(command.get("chain"), command.get("front"), command.get("entry"),
                                                    command.get("tunnel"), command.get("exit")));
       }},
      {"route_for_chain", chain_routes},
      {"export_network_template", [](const json::Value& command) -> Result {
         const json::Value* include = command.get("include_secrets");
         return imports::export_network_template(value_arg(command, "settings"), include == nullptr || include->truthy());
       }},
      {"import_network_template", [](const json::Value& command) -> Result {
         auto merged = imports::import_network_template(value_arg(command, "settings"), value_arg(command, "document"));
         if (!merged) return std::unexpected(merged.error());
         return json::Object{{"settings", std::move(merged->settings)}, {"summary", std::move(merged->summary)}};
       }},
      {"apply_subscription_change", apply_change},
      {"ensure_subscription_url_unique", [](const json::Value& command) -> Result {
         auto url = text_arg(command, "url");
         if (!url) return std::unexpected(url.error());
         auto unique = imports::ensure_subscription_url_unique(value_arg(command, "settings"), *url, value_arg(command, "id"));
         if (!unique) return std::unexpected(unique.error());
         return json::Value();
       }},
      {"find_subscription_entry", [](const json::Value& command) -> Result {
         json::Value settings = value_arg(command, "settings");
         auto entry = imports::find_subscription_entry(settings, value_arg(command, "id"));
         if (!entry) return std::unexpected(entry.error());
         return **entry;
       }},
      {"proxy_for_request", [](const json::Value& command) -> Result {
         auto scheme = text_arg(command, "scheme");
         if (!scheme) return std::unexpected(scheme.error());
         auto chosen = imports::proxy_for_request(*scheme, optional_text_arg(command, "netloc").value_or(""));
         if (!chosen) return std::unexpected(chosen.error());
         return *chosen ? json::Value(std::move(**chosen)) : json::Value();
       }},
      {"split_host_port", on_text("text", [](const std::string& t) -> Result {
         auto [host, port] = imports::split_host_port(t);
         return json::Array{json::Value(std::move(host)), port ? json::Value(std::move(*port)) : json::Value()};
       })},
      {"download_subscription", on_text("url", [](const std::string& url) -> Result {
         auto download = imports::download_subscription(url);
         if (!download) return std::unexpected(download.error());
         return imports::subscription_download_value(std::move(*download));
       })},
      {"validate_cloud_device", [](const json::Value& command) -> Result {
         return imports::validate_cloud_device(value_arg(command, "payload"));
       }},
      {"cloud_port_value", [](const json::Value& command) -> Result {
         auto port = imports::cloud_port_value(value_arg(command, "value"));
         return port ? json::Value(static_cast<long long>(*port)) : json::Value();
       }},
      {"build_cloud_node_config", [](const json::Value& command) -> Result {
         auto text = imports::build_cloud_node_config(value_arg(command, "nodes"), value_arg(command, "device"),
                                                      tarvel::core::request_core_config);
         if (!text) return std::unexpected(text.error());
         return json::Value(std::move(*text));
       }},
      {"cloud_device_fingerprint", [](const json::Value& command) -> Result {
         auto text = imports::cloud_device_fingerprint(value_arg(command, "nodes"), value_arg(command, "device"),
                                                       tarvel::core::request_core_config);
         if (!text) return std::unexpected(text.error());
         return json::Value(std::move(*text));
       }},
      {"find_ssh_executable", [](const json::Value&) -> Result {
         auto found = imports::find_ssh_executable();
         return found ? json::Value(found->string()) : json::Value();
       }},
      {"run_ssh", [](const json::Value& command) -> Result {
         auto remote = text_arg(command, "command");
         if (!remote) return std::unexpected(remote.error());
         const json::Value& given = value_arg(command, "timeout");
         double timeout = 40;
         if (given.is_double()) timeout = given.as_double();
         if (given.is_u64()) timeout = static_cast<double>(given.as_u64());
         return imports::run_ssh(value_arg(command, "device"), *remote,
                                 std::string(optional_text_arg(command, "input").value_or("")), timeout,
                                 imports::find_ssh_executable());
       }},
      {"cloud_server_script", [](const json::Value&) -> Result { return json::Value(imports::cloud_server_script()); }},
      {"cloud_install_target", [](const json::Value& command) -> Result {
         auto action = text_arg(command, "action");
         if (!action) return std::unexpected(action.error());
         auto device = imports::load_saved_cloud_device(value_arg(command, "device"), false);
         if (!device) return std::unexpected(device.error());
         return json::Value(imports::cloud_install_target(*action, *device));
       }},
      {"email_unquote", on_text("text", [](const std::string& t) -> Result { return json::Value(imports::email_unquote(t)); })},
  };
  return *table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "session") {
    std::cerr << "usage: tarvel-import session\n";
    return 2;
  }
  // The probe helper of the node DNS requests is the staged tree's.
  tarvel::settings::set_process_app_dir(tarvel::settings::app_dir().parent_path());
  tarvel::tools::OpTable ops = operations();
  ops.insert(tarvel::tools::proxy_operations().begin(), tarvel::tools::proxy_operations().end());
  tarvel::tools::run_session(ops);
  return 0;
}
