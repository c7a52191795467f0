// The page's actions on network profiles: save the current routing as a profile, switch
// to another profile, delete one; and the request that hands the guard policy to the
// TUN service. They edit a copy of the document and change it only through the commit.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::settings {

// What the actions use of the application state, the commit step and the engine. The
// application state implements it; tests give a fake.
class ProfileHost {
 public:
  virtual ~ProfileHost() = default;

  // The document as held now (a shared reference taken under the read lock).
  virtual std::shared_ptr<const json::Value> settings() const = 0;
  virtual std::expected<void, AppError> commit_settings(json::Value document, bool raise_generation, bool backup) = 0;
  // Stores the status message the snapshot shows and notifies.
  virtual void set_status_message(std::string text) = 0;
  virtual void notify_changed() = 0;
  // Raises the route generation, empties its cache and notifies.
  virtual void advance_route_generation() = 0;
  virtual void set_route_monitor_time(double seconds) = 0;
  virtual bool can_capture_apps() const = 0;

  // The engine.
  virtual bool core_alive() const = 0;
  virtual std::expected<void, AppError> start_core(const json::Value& settings) = 0;
  virtual std::expected<void, AppError> stop_core_restoring_proxy() = 0;
  virtual std::expected<json::Value, AppError> generate_core_config(const json::Value& settings, bool diagnostics) = 0;
};

std::expected<json::Value, AppError> save_profile(ProfileHost& host, const json::Value& payload);
std::expected<json::Value, AppError> switch_profile(ProfileHost& host, const json::Value& payload);
std::expected<json::Value, AppError> delete_profile(ProfileHost& host, const json::Value& payload);

// Copies of the profiles whose id (null when missing or not an object) differs from `id`
// as a JSON value, in order.
json::Array profiles_without_id(const json::Array& profiles, const json::Value& id);

inline constexpr std::string_view kProfileSwitchFailed =
    "方案切换失败，原方案也未能重新启动；配置未切换，请检查网络。";
// The refusal of a switch whose previous profile could not be started again; the restart's
// own error is dropped, so the user sees only this text.
AppError profile_switch_failed_error(AppError previous);

// Removes the per-node choices and empties the default target of the document's smart
// routing and of each profile's.
void sync_active_profile(json::Value& settings);

// The TUN service requests `send_guard_set` makes, over the engine's connection or one
// of its own.
class GuardServiceLink {
 public:
  virtual ~GuardServiceLink() = default;
  virtual std::expected<json::Value, AppError> call(std::string_view op, const std::optional<json::Value>& payload) = 0;
  // The timing line of the service link's log for one op.
  virtual void log_service_timings(std::string_view op, std::chrono::nanoseconds took,
                                   const std::expected<json::Value, AppError>& timings) = 0;
};

// "guard_set" with the policy, then "timings" for the log; the reply of the first.
std::expected<json::Value, AppError> send_guard_set(const json::Value& policy, GuardServiceLink& link);

}  // namespace tarvel::settings
