#include "desktop/settings/service_catalog.h"

#include "common/json/reader.h"
#include "common/log/log.h"

#include <utility>

namespace tarvel::settings {

const json::Value& load_service_catalog() {
  static const json::Value catalog = [] {
    auto parsed = json::parse_json_text(service_catalog_text());
    // The text is compiled in and checked by its own tests; a broken one is a build fault.
    if (!parsed) tarvel::fatal("the built-in service catalog is not JSON");
    return std::move(*parsed);
  }();
  return catalog;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& service_domain_map() {
  static const auto map = [] {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    const json::Value* ai = load_service_catalog().get("ai");
    if (ai == nullptr || !ai->is_array()) return out;
    for (const json::Value& entry : ai->as_array()) {
      const json::Value* id = entry.get("id");
      const json::Value* domains = entry.get("domains");
      if (id == nullptr || !id->is_string()) continue;
      std::vector<std::string> names;
      if (domains != nullptr && domains->is_array()) {
        for (const json::Value& d : domains->as_array()) {
          if (d.is_string()) names.push_back(d.as_string());
        }
      }
      out.emplace_back(id->as_string(), std::move(names));
    }
    return out;
  }();
  return map;
}

std::set<std::string> catalog_category_ids() {
  std::set<std::string> ids;
  const json::Value* categories = load_service_catalog().get("categories");
  if (categories == nullptr || !categories->is_array()) return ids;
  for (const json::Value& category : categories->as_array()) {
    const json::Value* id = category.get("id");
    if (id != nullptr && id->is_string()) ids.insert(id->as_string());
  }
  return ids;
}

}  // namespace tarvel::settings
