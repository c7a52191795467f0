// The small HTTPS client through which the updater and the diagnostics reach the maker's
// service: an address check, and one JSON request with a bounded answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::service_client {

inline constexpr std::string_view kServiceUrlRefused = "服务地址必须为不带认证信息的 HTTPS URL。";

// Accepts an HTTPS address with a host and without user information or fragment, split
// the way a standard URL splitter does; it only checks, the caller keeps its own text.
std::expected<void, settings::AppError> parse_service_url(std::string_view url);

struct ServiceResponse {
  std::uint16_t status = 0;
  std::string body;
};

// One request (POST with the body as compact sorted UTF-8 JSON, else GET), not redirected,
// not proxied, within 20 seconds, HTTPS only. Any status counts; a transport failure or a
// body over `limit` bytes gives nothing.
std::optional<ServiceResponse> service_request_json(const std::string& url, const std::optional<json::Value>& body,
                                                    std::size_t limit);

}  // namespace tarvel::service_client
