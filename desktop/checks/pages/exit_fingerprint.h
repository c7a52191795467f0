// A route's exit as outside web services see it: the fingerprint page, the IP-purity
// service and the fraud-score page, read one after another through the route's port as a
// desktop browser, merged into one report and compared with the route's expected exit.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/checks/transport/http_probe.h"

namespace tarvel::checks {

inline constexpr std::string_view kDesktopChromeUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36";

// The fingerprint page's report with the items purity, nature and blacklist, the verdict
// folded again and `purity`; fails only when the fingerprint page gives no 200 answer.
std::expected<json::Value, std::string> collect_fingerprint_reports(const ProxyEndpoint& endpoint);

// Adds the `exit_ip` item when `expected` is not empty (folding the verdict again), then
// `via`, `expected` and `mismatch`.
json::Value compare_fingerprint_exit(json::Value report, const std::string& via, const std::string& expected);

// collect_fingerprint_reports, then compare_fingerprint_exit.
std::expected<json::Value, std::string> check_exit_fingerprint(const ProxyEndpoint& endpoint, const std::string& via,
                                                               const std::string& expected);

}  // namespace tarvel::checks
