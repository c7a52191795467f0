// A network template cloned from another local proxy program's routing, as the last network
// trace observed it: its chains as routes, its domain decisions as smart-routing rules, its
// process rules as bindings and its final rule as the default route.
#pragma once

#include <expected>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

inline constexpr std::string_view kNothingToClone =
    "没有检测到可复刻的代理链路。请先完成分流检测，并确认代理软件的配置文件可读取。";

// `analysis`: the program's rule analysis {match, match_path, process_rules}; `results`:
// the traced hosts {host, clash: {chain, path, rule, payload}}; `nodes`: its proxies by name.
std::expected<json::Value, settings::AppError> clone_proxy_software_rules(const std::string& client,
                                                                          const json::Value& analysis,
                                                                          const json::Value& results,
                                                                          const json::Object& nodes,
                                                                          bool include_secrets);

}  // namespace tarvel::imports
