#include "desktop/settings/route_chains.h"

#include <algorithm>

#include "common/text/py_str.h"
#include "desktop/settings/route_lookup.h"

namespace tarvel::settings {

namespace {

bool text_equals(const json::Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->as_string() == text;
}

}  // namespace

std::vector<std::string> custom_chain_pools(const json::Value& route) {
  if (!route.is_object()) return {};
  const json::Value* chain = route.get("chain");
  std::size_t n = chain != nullptr && chain->is_array() ? chain->as_array().size() : 0;
  if (!text_equals(route.get("mode"), kCustomChainMode) || n == 0) return {};
  const json::Value* pools = route.get("pools");
  const json::Array* list = pools != nullptr ? pools->if_array() : nullptr;
  std::vector<std::string> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (list != nullptr && i < list->size() && (*list)[i].is_string()) out[i] = (*list)[i].as_string();
  }
  return out;
}

std::vector<std::string> pool_member_names(const json::Value* nodes, std::string_view pool) {
  std::vector<std::string> names;
  const json::Object* obj = nodes != nullptr ? nodes->if_object() : nullptr;
  if (obj == nullptr) return names;
  for (const json::Member& m : *obj) {
    const json::Value* meta = m.value.get("_tarvel");
    if (meta != nullptr && text_equals(meta->get("group_id"), pool)) names.push_back(m.key);
  }
  return names;
}

std::optional<Candidates> route_chain_candidates(const json::Value& settings, const json::Value& route) {
  std::vector<std::string> pools = custom_chain_pools(route);
  if (std::none_of(pools.begin(), pools.end(), [](const std::string& p) { return !p.empty(); })) return std::nullopt;
  const json::Value* chain = route.get("chain");
  if (chain == nullptr || !chain->is_array()) return std::nullopt;
  const json::Value* nodes = settings.get("nodes");
  if (nodes != nullptr && !nodes->is_object()) nodes = nullptr;
  const json::Array& hops = chain->as_array();
  Candidates out;
  std::size_t n = std::min(hops.size(), pools.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string own = hops[i].is_string() ? hops[i].as_string() : std::string();
    if (pools[i].empty()) {
      out.push_back({own});
      continue;
    }
    std::vector<std::string> members = pool_member_names(nodes, pools[i]);
    auto it = std::find(members.begin(), members.end(), own);
    if (it != members.end()) std::rotate(members.begin(), it, it + 1);
    out.push_back(std::move(members));
  }
  return out;
}

std::optional<Combos> route_combos(const json::Value& settings, const json::Value& route) {
  std::optional<Candidates> candidates = route_chain_candidates(settings, route);
  if (!candidates) return std::nullopt;
  Combos combos(1);
  for (const std::vector<std::string>& position : *candidates) {
    Combos next;
    for (const std::vector<std::string>& combo : combos) {
      for (const std::string& candidate : position) {
        if (std::find(combo.begin(), combo.end(), candidate) != combo.end()) continue;
        next.push_back(combo);
        next.back().push_back(candidate);
        if (next.size() >= kComboFormingCap) break;
      }
      if (next.size() >= kComboFormingCap) break;
    }
    combos = std::move(next);
  }
  if (combos.size() > kMaxCombos) combos.resize(kMaxCombos);
  return combos;
}

std::string route_endpoint_name(const json::Value& route, std::size_t index) {
  std::string prefix = "tarvel-" + std::to_string(index + 1);
  const json::Value* mode = route.get("mode");
  const json::Value* chain = route.get("chain");
  const json::Value* pools = route.get("pools");
  if (text_equals(mode, kCustomChainMode) && chain != nullptr && chain->is_array() && !chain->as_array().empty() &&
      pools != nullptr && pools->is_array()) {
    const json::Array& p = pools->as_array();
    for (std::size_t i = 0; i < chain->as_array().size() && i < p.size(); ++i) {
      if (p[i].is_string() && !p[i].as_string().empty()) return prefix + "-pick";
    }
  }
  if (text_equals(mode, kFrontVpnMode)) return prefix + "-entry";
  return prefix + "-exit";
}

std::string account_route_name(const json::Value& settings) {
  const json::Value* route = system_proxy_route_value(settings);
  if (route == nullptr) return "";
  if (route->is_object() && text_equals(route->get("mode"), kFrontVpnMode)) return "";
  if (route_expected_exit(settings, *route).empty()) return "";
  return text::py_str_optional(route->get("name"));
}

}  // namespace tarvel::settings
