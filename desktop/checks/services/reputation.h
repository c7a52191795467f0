// The exit of a started route as the world sees it, and, with the user's own IPQS key,
// how that service rates the address.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/checks/transport/check_transport.h"
#include "desktop/settings/app_error.h"

namespace tarvel::checks {

inline constexpr std::string_view kIpqsNoKeyNote = "未配置 IPQS API Key，只显示出口 IP 与地区。";
inline constexpr std::string_view kIpqsFailedNote = "IP 评分查询失败，请检查 API Key 与配额；出口 IP 与地区仍有效。";
// ipqs.json is the user's file; anything larger is not one the key action wrote.
inline constexpr std::size_t kIpqsFileLimit = std::size_t{1} << 20;

// The key in `file` (ipqs.json), read afresh: none without the file or for a protected
// empty text; fails on an unreadable, oversized or unparsable file and on a key that does
// not open.
std::expected<std::optional<std::string>, settings::AppError> read_ipqs_key(const std::filesystem::path& file);

// {checked_at, ip, loc, colo, latency, configured, [provider, nine rating members] | note,
// via, expected, mismatch} through the route's proxy; fails on a bad key file or when no
// exit is found.
std::expected<json::Value, settings::AppError> check_reputation(const ProxyEndpoint& proxy, const std::string& via,
                                                                const std::string& expected);

}  // namespace tarvel::checks
