// The two trace queries of the checks page: the route probe over the chosen domains, and
// the network trace of the machine's listeners and the other proxy program's reading. One
// of each runs at a time.
#pragma once

#include <expected>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

std::expected<json::Value, settings::AppError> route_probe(DesktopApi& api, const json::Value& payload);
std::expected<json::Value, settings::AppError> network_trace(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
