// The report of a browser check: four judged sections with their advice, the WebRTC policy
// state and its repair offer, an overall verdict and one summary line.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/checks/leak/leak_judgements.h"

namespace tarvel::checks {

// `policy`, when given, stands in for read_webrtc_policy_owner().
json::Value build_leak_report(const json::Value& claims, const json::Value* real, const json::Value* expected,
                              const json::Array& records, const DetailsCache& cache, const std::string& dns_error,
                              const std::optional<std::string>& route_ipv6,
                              const std::optional<json::Value>& policy = std::nullopt);

// The current user's WebRTC browser policies and whether Tarvel may undo them.
json::Value read_webrtc_policy_owner();

json::Value leak_section(const std::string& key, const std::string& title, json::Array rows, const std::string& verdict,
                         const std::string& summary, const std::string& fix);

}  // namespace tarvel::checks
