// The checks behind node, route and binding editing, reachable through `call`.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>

#include "common/json/value.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/settings/app_error.h"

namespace tarvel::tools {

using Operation = std::function<std::expected<json::Value, settings::AppError>(api::DesktopApi&, const json::Array&)>;

const std::map<std::string, Operation, std::less<>>& editing_operations();

}  // namespace tarvel::tools
