// The small HTTP/1.1 client that talks to another local proxy program's controller, over
// a loopback TCP address or its named pipe (a Unix stream socket here), one connection
// per request, with that program's own limits.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/sys/socket.h"
#include "desktop/core/controller_client.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

using settings::AppError;

inline constexpr std::string_view kControllerDenied = "Clash 控制接口拒绝访问（密钥不匹配）。";
inline constexpr std::string_view kControllerTimedOut = "Clash 控制接口响应超时。";
inline constexpr std::string_view kControllerLockTimedOut = "等待 Clash 控制接口超时。";
inline constexpr std::string_view kControllerTooLarge = "Clash 控制接口响应过大。";
inline constexpr std::size_t kControllerReplyLimit = 16'777'216;

// Exactly one of the two is used: the pipe path when it is not empty.
struct ControllerAddress {
  std::string pipe_path;
  std::string tcp;  // as the program's configuration writes it: ":9090", "localhost:9097", "[::1]:9090"
};

// A located controller. Copies share one lock, so requests to it never overlap.
struct ProxySoftware {
  std::string secret;
  ControllerAddress address;
  std::string config_path;  // empty when found by trying ports
  std::shared_ptr<std::timed_mutex> lock = std::make_shared<std::timed_mutex>();
};

using ControllerReply = core::ControllerReply;

// One request; the deadline is now plus `timeout_seconds` and covers waiting for the lock.
// A body is sent as JSON text (non-ASCII kept). A 401 is a permission-denied error; every
// other status is the caller's to judge.
std::expected<ControllerReply, AppError> controller_request(const ProxySoftware& software, std::string_view method,
                                                            std::string_view path,
                                                            const std::optional<json::Value>& body,
                                                            double timeout_seconds);
// GET with 5 seconds; the body of a 200 as JSON.
std::expected<json::Value, AppError> controller_get(const ProxySoftware& software, std::string_view path);
// PUT /configs?force=false with {"path": "", "payload": text} and 30 seconds.
std::expected<void, AppError> controller_put_config(const ProxySoftware& software, std::string_view config_text);
// The body as UTF-8 text.
std::expected<std::string, AppError> decode_controller_text(std::string_view body);
// True when GET /version answers 200 with an object holding `version`, within 2 seconds.
bool probe_controller(const ProxySoftware& software);

// The bytes a controller sent, up to its close: status 0 for a reply that is not HTTP, the
// body de-chunked when the head says so.
std::expected<ControllerReply, AppError> read_controller_reply(std::string_view reply);

// Shared with the platform part: a Unix stream socket connected to the pipe path.
std::expected<sys::Socket, AppError> connect_controller_pipe(const std::string& path);

}  // namespace tarvel::imports
