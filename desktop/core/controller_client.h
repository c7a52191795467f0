// The road of every call to a running core's HTTP controller: HTTP/1.1 over a fresh
// loopback connection with the core's bearer secret, or, for a core the TUN service runs,
// the service's "controller" request. On top: the delay test of one proxy and the
// selection of a group member.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/settings/app_error.h"
#include "desktop/settings/route_endpoint.h"

namespace tarvel::core {

using settings::AppError;
using settings::ControllerEndpoint;

inline constexpr std::size_t kMaxControllerReply = 268'435'456;  // 256 MiB

inline constexpr std::string_view kReplyTooLarge = "内核回复过大。";
inline constexpr std::string_view kReplyIncomplete = "内核回复不完整。";
inline constexpr std::string_view kReplyMalformed = "内核回复格式无效。";
inline constexpr std::string_view kServiceReplyMalformed = "TUN 服务控制回复格式无效。";
inline constexpr std::string_view kNoDelay = "内核未取得链路延迟";
inline constexpr std::string_view kDelayTimeout = "测速超时";
inline constexpr std::string_view kSelectUnreachable = "无法连接内核以切换代理策略。";
inline constexpr std::string_view kSelectRefused = "内核未接受代理策略。";

// The client does not judge the status; every caller does.
struct ControllerReply {
  std::uint16_t status = 0;
  std::string body;

  friend bool operator==(const ControllerReply&, const ControllerReply&) = default;
};

// `timeout_seconds` bounds each network step (at least 1 ms); the service path waits as
// its pipe client does.
std::expected<ControllerReply, AppError> core_controller_request(const ControllerEndpoint& endpoint,
                                                                 std::string_view method, std::string_view path,
                                                                 double timeout_seconds,
                                                                 std::optional<std::string_view> body = std::nullopt);

// The delay in milliseconds of the named proxy, tested against `url` (the default
// connectivity-check URL when absent or empty).
std::expected<std::uint64_t, AppError> test_route_delay(const ControllerEndpoint& endpoint, std::string_view proxy,
                                                        std::optional<std::string_view> url = std::nullopt);

std::expected<void, AppError> select_proxy(const ControllerEndpoint& endpoint, std::string_view group,
                                           std::string_view member);

// The bytes a core's controller sent, up to its close, read as an HTTP/1.1 reply.
std::expected<ControllerReply, AppError> parse_controller_reply(std::string_view reply);

// A chunked body decoded; on a bad size line, Python's int() message for it.
std::expected<std::string, std::string> decode_chunked_body(std::string_view received);

}  // namespace tarvel::core
