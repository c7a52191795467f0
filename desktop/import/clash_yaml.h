// The nodes of a Clash / Mihomo document's `proxies` list, each with the resolvers its
// `dns` section gives the server's name.
#pragma once

#include <expected>
#include <string_view>

#include "common/json/value.h"
#include "desktop/import/parsed_nodes.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

inline constexpr std::string_view kNoProxiesList = "请使用含 proxies 节点列表的 Clash / Mihomo YAML。";
inline constexpr std::string_view kNoImportableNodes = "没有找到可以导入的代理节点。";

// Entries that are no mapping, have no usable `name`, or lack a true `server`, `port` or
// `type` are skipped and counted; a later entry of the same name replaces the earlier one.
std::expected<ParsedNodes, settings::AppError> import_clash_yaml(const json::Value& root);

}  // namespace tarvel::imports
