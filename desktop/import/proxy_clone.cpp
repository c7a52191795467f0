#include "desktop/import/proxy_clone.h"

#include <algorithm>

#include "common/text/py_str.h"
#include "desktop/import/network_template.h"
#include "desktop/import/py_text.h"
#include "desktop/settings/full_lower.h"

namespace tarvel::imports {

namespace {

const json::Value& member(const json::Value& object, std::string_view key) {
  static const json::Value* null = new json::Value();
  const json::Value* value = object.is_object() ? object.get(key) : nullptr;
  return value != nullptr ? *value : *null;
}

std::string text_or_empty(const json::Value& value) { return value.is_null() ? std::string() : text::py_str_utf8(value); }

std::vector<std::string> names_of(const json::Value& path) { return path.is_array() ? py_str_list(path) : std::vector<std::string>{}; }

}  // namespace

std::expected<json::Value, settings::AppError> clone_proxy_software_rules(const std::string& client,
                                                                          const json::Value& analysis,
                                                                          const json::Value& results,
                                                                          const json::Object& nodes,
                                                                          bool include_secrets) {
  NetworkTemplateBuilder builder = new_template_builder(include_secrets);
  json::Array rules;
  json::Array bindings;
  json::Array skipped;

  if (results.is_array()) {
    for (const auto& result : results.as_array()) {
      if (!result.is_object()) continue;
      const json::Value& clash = member(result, "clash");
      if (!clash.truthy()) continue;
      std::string label;
      if (const json::Value& chain = member(clash, "chain"); chain.is_array() && !chain.as_array().empty()) {
        label = text::py_str_utf8(chain.as_array().front());
      }
      auto route = route_for_chain(builder, names_of(member(clash, "path")), label, nodes);
      const json::Value* host = result.get("host");
      if (!route) {
        skipped.push_back(host != nullptr ? *host : json::Value());
        continue;
      }
      const json::Value& rule = member(clash, "rule");
      std::string kind = "DOMAIN-SUFFIX";
      json::Value value;
      if (rule.is_string() && (rule.as_string() == "Domain" || rule.as_string() == "DomainSuffix")) {
        kind = rule.as_string() == "Domain" ? "DOMAIN" : "DOMAIN-SUFFIX";
        value = member(clash, "payload");
      } else {
        std::string text = text::py_str_utf8(host != nullptr ? *host : json::Value());
        if (text.starts_with("www.")) text.erase(0, 4);
        value = json::Value(std::move(text));
      }
      bool known = std::any_of(rules.begin(), rules.end(), [&](const json::Value& existing) {
        return *existing.get("kind") == json::Value(kind) && *existing.get("value") == value;
      });
      if (!known) rules.push_back(json::Object{{"kind", kind}, {"value", std::move(value)}, {"target", *route}});
    }
  }

  if (const json::Value& process_rules = member(analysis, "process_rules"); process_rules.is_array()) {
    for (const auto& rule : process_rules.as_array()) {
      const json::Value& type = member(rule, "type");
      if (!rule.is_object() || !type.is_string() || type.as_string() != "ProcessName") continue;
      auto route = route_for_chain(builder, names_of(member(rule, "path")), text_or_empty(member(rule, "target")), nodes);
      if (!route || *route == "DIRECT") continue;
      std::string process = text_or_empty(member(rule, "payload"));
      std::string lowered = settings::full_lowercase(process);
      bool known = std::any_of(bindings.begin(), bindings.end(), [&](const json::Value& binding) {
        return settings::full_lowercase(binding.get("process")->as_string()) == lowered;
      });
      if (known) continue;
      bindings.push_back(json::Object{{"name", process}, {"process", process}, {"kind", "name"}, {"route", *route}});
    }
  }

  auto fallback = route_for_chain(builder, names_of(member(analysis, "match_path")),
                                  text_or_empty(member(analysis, "match")), nodes);
  std::string default_route = fallback ? *fallback : "REJECT";
  if (builder.routes.empty()) return std::unexpected(settings::AppError::refused(std::string(kNothingToClone)));

  json::Value smart = json::Object{{"enabled", true},
                                   {"port", json::Value::u64(7900)},
                                   {"default", std::move(default_route)},
                                   {"rules", std::move(rules)}};
  json::Value document = render_template_sections(client, std::move(builder.nodes), std::move(builder.routes),
                                                  std::move(smart), std::move(bindings), json::Value(""));
  if (!skipped.empty() && document.is_object()) document.as_object().push_back("x-skipped", std::move(skipped));
  return document;
}

}  // namespace tarvel::imports
