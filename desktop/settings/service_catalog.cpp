#include "desktop/settings/service_catalog.h"

#include "common/json/reader.h"
#include "common/log/log.h"

namespace tarvel::settings {

const std::vector<std::pair<std::string, std::vector<std::string>>>& service_domain_map() {
  static const auto map = [] {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    auto catalog = json::parse_json_text(service_catalog_text());
    // The text is compiled in and checked by its own tests; a broken one is a build fault.
    if (!catalog) tarvel::fatal("the built-in service catalog is not JSON");
    const json::Value* ai = catalog->get("ai");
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

}  // namespace tarvel::settings
