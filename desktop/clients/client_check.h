// The check that runs before an AI client is opened: it locates the client in its launch
// mode, proves the route, the capture path, the exit, the platforms, the leaks and the
// Claude protection item by item, stops at the first failing verdict, and opens the client
// when everything passed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/clients/capture_path.h"
#include "desktop/clients/check_route.h"
#include "desktop/clients/client_launch.h"
#include "desktop/clients/exit_judgement.h"
#include "desktop/settings/app_error.h"

namespace tarvel::clients {

// The Claude exit protection as read from the engine, with the member its guard group
// has selected (none until one was set).
struct ClaudeGuardReading {
  ClaudeGuard guard;
  std::optional<std::string> selected;
  // While set, the protection's lock stays held, so its selection cannot change.
  std::shared_ptr<void> held;
};

// What the check reads of and does through the running application.
class ClientCheckHost : public CaptureHost {
 public:
  virtual std::uint64_t route_generation() = 0;
  // The quit has begun.
  virtual bool app_quitting() = 0;
  // Held from the final verification until the report is complete.
  virtual std::recursive_mutex& app_state_lock() = 0;
  virtual std::expected<json::Value, std::string> discover_desktop_clients() = 0;
  virtual std::expected<json::Value, settings::AppError> run_inline_route_checks(const json::Value& payload,
                                                                                 const CheckTarget& route,
                                                                                 std::uint64_t generation) = 0;
  // `keep_locked`: the reading holds the protection's lock until it is dropped.
  virtual std::optional<ClaudeGuardReading> claude_guard_of(bool keep_locked) = 0;
  virtual std::optional<std::string> claude_fuse_text(std::string_view route) = 0;
  // The exit guard's status text for the route, none without a state or a text.
  virtual std::optional<std::string> raise_exit_unverified_alarm(std::string_view route) = 0;
  // The platform report of one target asked through the endpoint.
  virtual json::Value probe_client_platforms(const std::string& host, std::uint16_t port, std::string_view name) = 0;
  virtual std::optional<std::string> locate_web_browser() = 0;
  virtual std::optional<std::string> locate_cli_client(std::string_view client) = 0;
  // Opens the client: web (browser, address, country), cli (program, port) or desktop
  // (target); the failure's text.
  virtual std::expected<void, std::string> launch(ClientLaunchMode mode, const std::string& program,
                                                  const std::string& address, const std::string& country,
                                                  std::uint16_t port) = 0;
  virtual void emit_progress(const json::Value& payload, json::Value update) = 0;
  // Seconds since 1970.
  virtual double wall_clock() = 0;
};

// What the all-checks task prepared for one client; members it did not prepare are run
// afresh.
struct ClientCheckContext {
  std::optional<CheckTarget> route;
  std::optional<json::Value> observations;
  std::optional<std::expected<json::Value, std::string>> discovery;
  std::optional<std::uint64_t> generation;
};

std::expected<json::Value, settings::AppError> check_client_environment(ClientCheckHost& host,
                                                                        const json::Value& payload,
                                                                        const ClientCheckContext* context,
                                                                        std::uint64_t generation_at_start);

// The check, then the staleness rewrite and the one-click repairs.
std::expected<json::Value, settings::AppError> run_client_environment_check(ClientCheckHost& host,
                                                                            const json::Value& payload,
                                                                            const ClientCheckContext* context);

// The all-checks entry: the check with its context, the report sent to the page as
// {"client", "result"}.
std::expected<json::Value, settings::AppError> run_client_check_with_context(ClientCheckHost& host,
                                                                             const json::Value& payload,
                                                                             const ClientCheckContext& context);

// The route or the route generation moved since the check began.
bool check_route_changed(const CheckTarget& saved, std::uint64_t saved_generation, std::uint64_t generation_now,
                         const CheckTarget& now);
bool same_check_route(const CheckTarget& a, const CheckTarget& b);

// The exit guard's status for a route as the client check reads it: "出口正常" only while
// the route's last verification is at most 90 s old.
std::optional<std::string> exit_unverified_alarm(const std::optional<std::string>& status,
                                                 std::optional<double> checked_at, double now);

}  // namespace tarvel::clients
