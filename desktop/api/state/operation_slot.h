// The one gate for everything that changes the settings or the running state: taking and
// releasing the operation slot, the long tasks' hold on it, the configuration check, the
// status message and the restart registration that follows every release.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::api {

using settings::AppError;

inline constexpr std::string_view kConfigurationReplaced = "配置已更换，请重试。";

// Takes the slot when it frees within the duration; true when the caller now holds it.
bool take_slot_within(OperationSlot& slot, std::uint64_t seconds, std::uint32_t nanoseconds);
// Clears the taken flag, then wakes every waiter.
void release_operation_slot(OperationSlot& slot);

// Waits for the slot however long it is held, and releases it at the end of the scope:
// for the write-backs of finished background jobs, which must not be lost.
class WaitedOperationSlot {
 public:
  explicit WaitedOperationSlot(OperationSlot& slot);
  WaitedOperationSlot(const WaitedOperationSlot&) = delete;
  WaitedOperationSlot& operator=(const WaitedOperationSlot&) = delete;
  ~WaitedOperationSlot() { release_operation_slot(slot_); }

 private:
  OperationSlot& slot_;
};

enum class SlotMode { quick, long_task };
// Attempts of 100 ms until granted; gives up behind a named holder (quick mode), at the
// mode's deadline, or once the application is quitting.
bool acquire_operation_slot(DesktopApi& api, SlotMode mode);

std::string running_action(DesktopApi& api);
void set_running_action(DesktopApi& api, std::string name);

std::expected<settings::OperationGuard, AppError> begin_operation(DesktopApi& api, std::string_view name);
void end_operation(DesktopApi& api, settings::OperationGuard guard);
// Refuses when the configuration id differs from the one of the copy taken earlier.
std::expected<void, AppError> check_configuration_id(DesktopApi& api, const json::Value& earlier);
void set_status_message(DesktopApi& api, std::string text);

enum class ProxyReading { off, on, unknown };
struct RunningState {
  bool core_running = false;
  ProxyReading system_proxy = ProxyReading::off;
  bool app_capture_running = false;
};
RunningState current_restart_mode(DesktopApi& api);
void sync_restart_registration(DesktopApi& api, std::optional<RunningState> reading = std::nullopt);
// The shell's refresh: takes the slot without waiting and without a running name, so no
// action changes the running state meanwhile; a call that finds the slot held only reads.
RunningState refresh_restart_registration(DesktopApi& api);

// The slot when it is free at this moment; the background jobs never wait for it.
bool try_take_operation_slot(OperationSlot& slot);
// Drops the cached status readings and announces the change.
void invalidate_status_cache(DesktopApi& api);

}  // namespace tarvel::api
