#include "desktop/import/proxy_software.h"

#include <algorithm>

#include "common/json/reader.h"
#include "common/sys/io_error.h"
#include "common/text/py_str.h"

namespace tarvel::imports {

namespace {

const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.as_object().find(key) : nullptr;
}

json::Value text_or_empty(const json::Value* value) { return value != nullptr ? *value : json::Value(""); }

}  // namespace

const std::string* ProxyChainContext::selection(std::string_view group) const {
  for (const auto& [name, now] : selections) {
    if (name == group) return &now;
  }
  return nullptr;
}

json::Value summarize_connection(const json::Value& connection) {
  json::Array chain;
  json::Value node("");
  if (const json::Value* chains = member(connection, "chains"); chains != nullptr && chains->is_array()) {
    chain.assign(chains->as_array().rbegin(), chains->as_array().rend());
    if (!chains->as_array().empty()) node = chains->as_array().front();
  }
  const json::Value* metadata = member(connection, "metadata");
  const json::Value* process = metadata != nullptr ? member(*metadata, "process") : nullptr;
  json::Value host("");
  if (metadata != nullptr) {
    if (const json::Value* name = member(*metadata, "host"); json::truthy(name)) {
      host = *name;
    } else if (const json::Value* ip = member(*metadata, "destinationIP")) {
      host = *ip;
    }
  }
  return json::Object{{"rule", text_or_empty(member(connection, "rule"))},
                      {"payload", text_or_empty(member(connection, "rulePayload"))},
                      {"chain", std::move(chain)},
                      {"node", std::move(node)},
                      {"process", text_or_empty(process)},
                      {"host", std::move(host)}};
}

std::string resolve_selected(const ProxyChainContext& context, std::string_view name) {
  std::string current(name);
  std::vector<std::string> seen;
  while (const std::string* now = context.selection(current)) {
    if (std::find(seen.begin(), seen.end(), current) != seen.end()) break;
    seen.push_back(current);
    current = *now;
  }
  return current;
}

std::vector<std::string> expand_dialer_chain(const ProxyChainContext& context, std::string_view name) {
  std::vector<std::string> path;
  std::string current = resolve_selected(context, name);
  while (!current.empty() && current != "DIRECT" && current != "REJECT" && path.size() < 8 &&
         std::find(path.begin(), path.end(), current) == path.end()) {
    path.insert(path.begin(), current);
    const json::Value* proxy = context.proxies.find(current);
    const json::Value* dialer = proxy != nullptr ? member(*proxy, "dialer-proxy") : nullptr;
    if (!json::truthy(dialer)) break;
    current = resolve_selected(context, text::py_str(*dialer));
  }
  return path;
}

}  // namespace tarvel::imports
