// The exit address a domestic/foreign comparison site's page reports for a path, with the
// location text printed next to it: one page read, retried once on a passing fault.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/checks/transport/http_probe.h"

namespace tarvel::checks {

// {ip, location, checked_at, request_ms} from the page of `source` ("cn", "us" or
// "google"), or the failure's plain text. `route_check` is asked only before a retry.
std::expected<json::Value, std::string> lookup_split_exits(const std::optional<ProxyEndpoint>& proxy,
                                                           const std::string& source,
                                                           const std::function<bool()>& route_check, bool allow_retry);

}  // namespace tarvel::checks
