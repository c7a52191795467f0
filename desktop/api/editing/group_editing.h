// The user's resource groups and the nodes' places in the built-in role groups.
#pragma once

#include <expected>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

std::expected<json::Value, settings::AppError> save_resource_group(DesktopApi& api, const json::Value& payload);
std::expected<json::Value, settings::AppError> set_node_role(DesktopApi& api, const json::Value& payload);
std::expected<json::Value, settings::AppError> set_node_group(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
