/*
 * Serialises changes through a single taken flag, guarded by a mutex and signalled by a condition
 * variable. A long operation takes the flag, publishes its name, does its work, then refreshes the
 * restart registration, clears the name, frees the flag and drops the cached status. The name,
 * kept under its own lock, decides whether a quick caller goes on waiting or gives up. The restart
 * registration is derived from the engine's live state.
 */
#include "desktop/api/state/operation_slot.h"

#include "common/json/py_text.h"

namespace tarvel::api {

json::Value restart_mode_value(const RestartMode& mode) {
  switch (mode.kind) {
    case RestartMode::Kind::tray:
      return "Idle";
    case RestartMode::Kind::start:
      return json::Object{{"Start", json::Object{{"resume_proxy", mode.resume_proxy},
                                                 {"resume_app_capture", mode.resume_app_capture}}}};
    case RestartMode::Kind::tray_tun:
      return json::Object{{"TrayTun", json::Object{{"with_proxy", mode.with_proxy}}}};
  }
  return nullptr;
}

bool take_slot_within(OperationSlot& slot, std::uint64_t seconds, std::uint32_t nanoseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) +
                  std::chrono::nanoseconds(nanoseconds);
  std::unique_lock lock(slot.mutex);
  // The predicate is tested before any sleep, so a free slot is granted even when the deadline has
  // passed, and a spurious wake cannot grant a held one.
  if (!slot.freed.wait_until(lock, deadline, [&] { return !slot.taken; })) return false;
  slot.taken = true;
  return true;
}

WaitedOperationSlot::WaitedOperationSlot(OperationSlot& slot) : slot_(slot) {
  // No deadline and no quit check apply here, so a thread that already holds the slot would wait
  // on itself forever. No name is set, so quick callers queue behind this holder instead of giving
  // up at once.
  std::unique_lock lock(slot.mutex);
  slot.freed.wait(lock, [&] { return !slot.taken; });
  slot.taken = true;
}

void release_operation_slot(OperationSlot& slot) {
  {
    std::lock_guard lock(slot.mutex);
    slot.taken = false;
  }
  // Every waiter wakes and retests the flag under the mutex; one sets it again and the others go
  // back to waiting, in no promised order.
  slot.freed.notify_all();
}

bool acquire_operation_slot(DesktopApi& api, SlotMode mode) {
  double limit = mode == SlotMode::quick ? api.quick_slot_wait : api.long_slot_wait;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  for (;;) {
    // The attempt comes before the checks, so a free slot is granted even while quitting. A quick
    // caller behind a named holder gives up after about 0.1 s, but behind an unnamed one it may
    // wait the full 15 s.
    if (take_slot_within(api.operation_slot, 0, 100'000'000)) return true;
    // Read between attempts, never under the slot's mutex.
    if (mode == SlotMode::quick && !running_action(api).empty()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (api.quitting()) return false;
  }
}

std::string running_action(DesktopApi& api) {
  std::lock_guard state(api.app_state_lock);
  std::lock_guard lock(api.busy_action_mutex);
  return api.busy_action;
}

void set_running_action(DesktopApi& api, std::string name) {
  std::lock_guard state(api.app_state_lock);
  std::lock_guard lock(api.busy_action_mutex);
  api.busy_action = std::move(name);
}

std::expected<settings::OperationGuard, AppError> begin_operation(DesktopApi& api, std::string_view name) {
  if (!acquire_operation_slot(api, SlotMode::long_task)) {
    return std::unexpected(AppError::refused(std::string(settings::kOperationBusy)));
  }
  set_running_action(api, std::string(name));
  return settings::OperationGuard{std::string(name)};
}

void end_operation(DesktopApi& api, settings::OperationGuard) {
  // The order matters: the registration is read while the slot still keeps other operations out,
  // and the name is cleared before the release, since clearing it later could erase the next
  // holder's name.
  sync_restart_registration(api);
  set_running_action(api, "");
  release_operation_slot(api.operation_slot);
  invalidate_status_cache(api);
}

namespace {

std::optional<std::string> configuration_id_of(const json::Value& settings) {
  const json::Value* preferences = settings.get("ui_preferences");
  const json::Value* id = preferences != nullptr && preferences->is_object() ? preferences->get("configuration_id")
                                                                              : nullptr;
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->as_string();
}

}  // namespace

std::expected<void, AppError> check_configuration_id(DesktopApi& api, const json::Value& earlier) {
  auto current = api.current_settings();
  // Two documents that both lack a string id compare equal and pass; an id on one side only is
  // refused.
  if (configuration_id_of(earlier) == configuration_id_of(*current)) return {};
  return std::unexpected(AppError::refused(std::string(kConfigurationReplaced)));
}

void set_status_message(DesktopApi& api, std::string text) {
  {
    std::lock_guard lock(api.status_message_mutex);
    api.status_message = std::move(text);
  }
  api.notify_changed();
}

RunningState current_restart_mode(DesktopApi& api) {
  core::Backend& engine = api.backend();
  if (!engine.core_running()) return {};
  RunningState state;
  state.core_running = true;
  auto proxy = engine.check_system_proxy();
  // A failed reading stays distinct from an empty one, which means the proxy is off.
  state.system_proxy = !proxy ? ProxyReading::unknown : proxy->empty() ? ProxyReading::off : ProxyReading::on;
  state.app_capture_running = engine.app_binding_active();
  return state;
}

void sync_restart_registration(DesktopApi& api, std::optional<RunningState> reading) {
  RestartRegistrar* registrar = api.environment().restart_registrar.get();
  std::lock_guard lock(api.restart_registration_mutex);
  if (!api.restart_registration || registrar == nullptr) return;
  RunningState state = reading ? *reading : current_restart_mode(api);
  // An unreadable proxy leaves the earlier registration as it was, rather than recording a guess.
  if (state.system_proxy == ProxyReading::unknown) return;
  bool proxy_on = state.system_proxy == ProxyReading::on;
  RestartMode mode = RestartMode::tray();
  if (state.core_running && !state.app_capture_running) {
    mode = RestartMode::start(proxy_on, false);
  } else if (state.core_running) {
    // With the core and app capture running and the proxy on, capturing everything gives TrayTun
    // with with_proxy true; otherwise Start gets both resume flags true.
    mode = api.backend().captures_all() ? RestartMode::tray_tun(proxy_on) : RestartMode::start(proxy_on, true);
  }
  registrar->register_restart(*api.restart_registration, mode);
}

RunningState refresh_restart_registration(DesktopApi& api) {
  bool took = false;
  {
    std::lock_guard lock(api.operation_slot.mutex);
    // Sets both flags in one step, so only the call that took the slot registers and releases it
    // below.
    if (!api.operation_slot.taken) took = api.operation_slot.taken = true;
  }
  RunningState state = current_restart_mode(api);
  if (took) {
    sync_restart_registration(api, state);
    release_operation_slot(api.operation_slot);
  }
  return state;
}

bool try_take_operation_slot(OperationSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (slot.taken) return false;
  slot.taken = true;
  return true;
}

void invalidate_status_cache(DesktopApi& api) {
  // Declared outside the lock's scope so that, if this is the last reference, the old readings are
  // destroyed after the mutex is released.
  std::shared_ptr<const StatusReadings> dropped;
  {
    std::lock_guard lock(api.status_cache_mutex);
    dropped.swap(api.status_cache);
  }
  api.notify_changed();
}

}  // namespace tarvel::api
