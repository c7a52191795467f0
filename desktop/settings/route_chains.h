// What a custom-chain route's pooled positions allow: the pool of each position, the
// candidate nodes, and the candidate chains the core configuration is built from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"

namespace tarvel::settings {

inline constexpr std::string_view kCustomChainMode = "自定义链路";
inline constexpr std::string_view kFrontVpnMode = "前置+VPN";

// Positions of a combo are formed until this many exist; the result keeps the first
// kMaxCombos.
inline constexpr std::size_t kComboFormingCap = 4097;
inline constexpr std::size_t kMaxCombos = 25;

using Candidates = std::vector<std::vector<std::string>>;
using Combos = std::vector<std::vector<std::string>>;

// One text per chain position (empty: fixed); empty for a route that is not a custom chain.
std::vector<std::string> custom_chain_pools(const json::Value& route);
// The name of the route's outlet in the core configuration, for the route at `index` of
// `routes`: "tarvel-<index+1>-pick" for a custom chain with a pooled position, "-entry"
// for the mode "前置+VPN", else "-exit".
std::string route_endpoint_name(const json::Value& route, std::size_t index);
// Names of the nodes whose `_tarvel.group_id` is the pool, in node order.
std::vector<std::string> pool_member_names(const json::Value* nodes, std::string_view pool);
// Nothing when no position is pooled.
std::optional<Candidates> route_chain_candidates(const json::Value& settings, const json::Value& route);
std::optional<Combos> route_combos(const json::Value& settings, const json::Value& route);
// The route whose expected exit the guard holds the account to, or empty.
std::string account_route_name(const json::Value& settings);

}  // namespace tarvel::settings
