// Nodes brought in from Clash / Mihomo YAML committed under free names, and the import of
// a local Clash Verge: its remote profiles as subscriptions with their cached nodes,
// names, usage figures and update times, else the nodes of its configuration.
#pragma once

#include <expected>
#include <string_view>

#include "common/json/value.h"
#include "desktop/import/parsed_nodes.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

inline constexpr std::string_view kClashImported = "已按来源导入本机 Clash 订阅、节点和缓存用量。";
inline constexpr std::string_view kNoClashVerge = "未找到本机 Clash Verge 配置。请先打开 Clash Verge，或手动导入 YAML。";
inline constexpr std::string_view kProfileIndexTooLarge = "本机 Clash 订阅索引超过 10 MB。";
inline constexpr std::string_view kClashConfigTooLarge = "本机 Clash 配置超过 10 MB。";
inline constexpr std::string_view kBadProfilePath = "本机 Clash 订阅文件路径无效。";
inline constexpr std::string_view kProfileCacheMissing = "本机订阅缓存缺失，请先在 Clash 中更新订阅。";

// Adds every imported node under its name, or the name with " (2)", " (3)", ... when that
// is taken; existing nodes stay as they are. {"first_node": the first local name or null}.
std::expected<json::Value, settings::AppError> commit_imported_nodes(DesktopApi& api,
                                                                     const imports::ParsedNodes& imported);

// The quick action: null once committed; any failure commits nothing.
std::expected<json::Value, settings::AppError> import_clash(DesktopApi& api);

// The local time of a profile's `updated` (Unix seconds, a fraction or a boolean), none
// when the instant lies outside the calendar.
std::optional<std::string> profile_update_time(const json::Value& updated);

}  // namespace tarvel::api
