// Adding, replacing and deleting routes, with every reference to a renamed route kept.
#pragma once

#include <expected>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

std::expected<json::Value, settings::AppError> save_route(DesktopApi& api, const json::Value& payload);
std::expected<json::Value, settings::AppError> delete_route(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
