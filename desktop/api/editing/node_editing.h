// The node form and the node list: saving a node from the form (new, edited or copied),
// deleting nodes, and the node checks that route and group editing share.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

inline constexpr std::string_view kExcludedExit = "此节点已被筛除，请选择其他出口。";

// The stored node a form gives, starting from the node being edited or copied (or none).
std::expected<json::Value, settings::AppError> validate_node(const json::Value& form, const json::Value* stored);

std::expected<json::Value, settings::AppError> save_node(DesktopApi& api, const json::Value& payload);
std::expected<json::Value, settings::AppError> delete_nodes(DesktopApi& api, const json::Value& payload);

// Refuses a node that must not be an exit: free by its label, or its exit changed.
std::expected<void, settings::AppError> check_exit_not_excluded(DesktopApi& api, std::string_view name,
                                                                const json::Value& settings);
// The role a node takes: its group's role when it has a group, else `role`.
std::expected<std::string, settings::AppError> find_resource_group(const json::Value& settings,
                                                                   std::string_view group_id, std::string_view role);
// The payload's `group_id` member when present, else the node's own; none when neither.
std::optional<json::Value> node_group_id(const json::Value* payload_group, const json::Value& node);
// The same proxy options, in any member order; `_tarvel` does not count.
bool same_node_config(const json::Value& a, const json::Value& b);
// Whether the route needs the node; hops a group supplies never count.
bool route_uses_node(const json::Value& route, const json::Value& name);

}  // namespace tarvel::api
