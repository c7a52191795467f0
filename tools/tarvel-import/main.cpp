// tarvel-import session: the import functions driven from tests, one command at a time.
//
// One JSON command {"op": ..., ...} per input line; one compact UTF-8 line per command, in
// order: {"ok":true,"value":V} or {"ok":false,"code":C,"error":T}. A plain message of a
// function is refused with the code "action_refused"; an application error keeps its code.
// End of input ends the tool. Integers beyond 64 bits are answered as decimal texts.
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/text/py_str.h"
#include "desktop/import/clash_yaml.h"
#include "desktop/import/content_disposition.h"
#include "desktop/import/py_text.h"
#include "desktop/import/share_links.h"
#include "desktop/import/subscription_content.h"
#include "desktop/import/subscription_usage.h"
#include "desktop/settings/app_error.h"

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
    std::ifstream in{std::string(*file), std::ios::binary};
    if (!in) return std::unexpected(AppError::internal("cannot open " + std::string(*file)));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    auto text = text_arg(command, "text");
    if (!text) return std::unexpected(text.error());
    bytes = std::move(*text);
  }
  auto parsed = imports::parse_subscription_content(bytes);
  if (!parsed) return refused(parsed.error());
  return json::Object{{"nodes", std::move(parsed->nodes)}, {"unsupported", json::Value::u64(parsed->unsupported)}};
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
      {"email_unquote", on_text("text", [](const std::string& t) -> Result { return json::Value(imports::email_unquote(t)); })},
  };
  return *table;
}

std::string answer(std::string_view line) {
  auto command = json::parse_json_text(line);
  Result result = std::unexpected(AppError::internal("the command is not a JSON object"));
  if (command && command->is_object()) {
    const json::Value* op = command->get("op");
    std::string name = op != nullptr && op->is_string() ? op->as_string() : std::string();
    auto found = operations().find(name);
    result = found == operations().end() ? std::unexpected(AppError::internal("unknown op: " + name))
                                         : found->second(*command);
  } else if (!command) {
    result = std::unexpected(AppError::invalid_json(command.error()));
  }
  json::Object out;
  if (result) {
    out.push_back("ok", json::Value(true));
    out.push_back("value", std::move(*result));
  } else {
    out.push_back("ok", json::Value(false));
    out.push_back("code", json::Value(std::string(tarvel::settings::error_code(result.error()))));
    out.push_back("error", json::Value(result.error().message));
  }
  json::PyJsonOptions options;
  options.separators = std::make_pair(std::string(","), std::string(":"));
  return json::py_json_dumps(json::Value(std::move(out)), options);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "session") {
    std::cerr << "usage: tarvel-import session\n";
    return 2;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::cout << answer(line) << "\n" << std::flush;
  }
  return 0;
}
