// The session ops over another local proxy program: who serves the system proxy, where its
// controller is, its HTTP client and the DNS section rewrite.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::tools {

using ProxyOperation = std::function<std::expected<json::Value, settings::AppError>(const json::Value& command)>;
const std::map<std::string, ProxyOperation, std::less<>>& proxy_operations();

}  // namespace tarvel::tools
