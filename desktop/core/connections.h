// The running core's connection list, read through one shared cache by every watcher and
// by the page, the rows the page's connection panel shows, closing connections, and the
// DNS flush that closes what still runs through the old DNS member.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/sync/signals.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/route_endpoint.h"

namespace tarvel::core {

using settings::AppError;
using settings::ControllerEndpoint;

class CoreEngine;

inline constexpr std::string_view kConnectionsUnreadable = "无法读取内核的当前连接。";

struct ConnectionsReading {
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point finished;
  std::shared_ptr<const json::Value> reply;
};

// A reading whose request began at most `max_age` seconds ago is shared; 0 asks for one
// that begins after the call.
std::expected<ConnectionsReading, AppError> fetch_core_connections(const ControllerEndpoint& endpoint, double max_age);
void invalidate_connections_cache();
// The last reading through this endpoint, without asking the core.
std::optional<ConnectionsReading> cached_core_connections(const ControllerEndpoint& endpoint);
// The route runtime's Claude guard: signalled after each reading through its endpoint.
void set_claude_guard_handle(std::optional<ControllerEndpoint> endpoint, std::weak_ptr<sync::AlarmSignal> signal);

// With an id that one connection, without one every connection of the core.
std::expected<void, AppError> close_core_connection(const ControllerEndpoint& endpoint,
                                                    std::optional<std::string_view> id);

// The page's view of a reading, filtered by route, service and query text.
json::Value inspect_connections(const json::Value& reply, const json::Value& settings,
                                std::optional<std::string_view> route, std::optional<std::string_view> service,
                                std::optional<std::string_view> query);

// The page's actions `connections` and `close_connections`; `settings` is the current
// document, used when no start request is kept.
std::expected<json::Value, AppError> connections_action(CoreEngine& engine, const json::Value& payload,
                                                        const json::Value& settings);
std::expected<json::Value, AppError> close_connections_action(CoreEngine& engine, const json::Value& payload);

// Selects `member` in "tarvel-dns", closes the connections that pass "tarvel-dns" but not
// the member, then flushes the core's DNS cache.
std::expected<void, AppError> flush_core_dns(CoreEngine& engine, std::string_view member);

}  // namespace tarvel::core
