/*
 * Rewrites the references inside a template, so that they follow nodes and routes renamed on
 * import; a value that has no new name is passed on as it is.
 */
#include "desktop/import/template_refs.h"

#include "common/json/py_text.h"

namespace tarvel::imports {

// The JSON text is the key so that values of different types stay apart: the string "1" and the
// number 1 give different keys.
std::string reference_key(const json::Value& value) {
  json::PyJsonOptions options;
  options.ensure_ascii = true;
  return json::py_json_dumps(value, options);
}

json::Value remap_template_target(const ReferenceRenames& table, const json::Value& value) {
  // These two words are fixed targets, so a route of the same name never captures them.
  if (const std::string* text = value.if_string(); text != nullptr && (*text == "DIRECT" || *text == "REJECT")) {
    return value;
  }
  if (!table.empty()) {
    if (auto found = table.find(reference_key(value)); found != table.end()) return json::Value(found->second);
  }
  return value;
}

json::Value rename_by_index(const json::Object& renames, const json::Value& value) {
  if (const std::string* text = value.if_string()) {
    if (const json::Value* renamed = renames.find(*text)) return *renamed;
  }
  return value;
}

json::Object strip_node_marker(const json::Value& value) {
  json::Object copy = value.is_object() ? value.as_object() : json::Object{};
  copy.erase("_tarvel");
  return copy;
}

json::Array remap_rule_targets(const ReferenceRenames& table, const json::Value* rules) {
  json::Array out;
  if (rules == nullptr || !rules->is_array()) return out;
  for (const json::Value& rule : rules->as_array()) {
    json::Object copy = rule.is_object() ? rule.as_object() : json::Object{};
    const json::Value* target = copy.find("target");
    // A rule without a target is looked up as null, the key of a route imported without a name.
    json::Value remapped = remap_template_target(table, target != nullptr ? *target : json::Value());
    copy.set("target", std::move(remapped));
    out.emplace_back(std::move(copy));
  }
  return out;
}

}  // namespace tarvel::imports
