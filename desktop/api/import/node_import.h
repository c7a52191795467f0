// Nodes brought in from pasted text or a picked file (share links, Clash / Mihomo YAML),
// placed into a group or role when the node dialog asks, and network templates brought in
// whole. Everything is committed once, under the operation slot.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "common/json/value.h"
#include "desktop/import/parsed_nodes.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

inline constexpr std::size_t kImportTextLimit = 10'485'760;
inline constexpr std::string_view kImportTooLarge = "内容超过 10 MB。";
inline constexpr std::string_view kPasteSomething = "请粘贴分享链接或 YAML。";
inline constexpr std::string_view kTemplateInNodeDialog = "这是网络方案模板，请在「导入配置」中导入。";
inline constexpr std::string_view kNoNodesRecognised = "没有识别到节点，请检查分享链接或 YAML。";
inline constexpr std::string_view kBindingsNeedTun = " 应用绑定需开启顶栏「TUN」后生效。";

// The long task: {"first_node"}, {"detail"} after a template, or {"cancelled": true}.
std::expected<json::Value, settings::AppError> import_yaml(DesktopApi& api, const json::Value& payload);

// The nodes into the target's group or role, under free names; the caller holds the slot.
std::expected<json::Value, settings::AppError> import_nodes(DesktopApi& api, const imports::ParsedNodes& parsed,
                                                            const json::Value& target);

}  // namespace tarvel::api
