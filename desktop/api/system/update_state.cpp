/*
 * Keeps the update state of a DesktopApi current: one function reloads the staged release, the
 * other looks once for a new one. Both go through the environment's update service, store their
 * result under that field's mutex and notify after the locks are released.
 */
#include "desktop/api/system/update_state.h"

#include <mutex>

#include "desktop/api/state/desktop_api.h"

namespace tarvel::api {

void refresh_staged_update(DesktopApi& api) {
  std::optional<json::Value> staged;
  if (auto& service = api.environment().update_service) {
    staged = service->refresh_staged_update();
  } else if (api.environment().read_staged_update) {
    staged = api.environment().read_staged_update();
  }
  {
    std::lock_guard lock(api.staged_update_mutex);
    api.staged_update = std::move(staged);
  }
  api.notify_changed();
}

void check_update_at_start(DesktopApi& api) {
  TaskLane& lane = api.task_lane("update");
  {
    // Waits for the lane and then claims it; an early return added before release_lane would leave
    // it busy.
    std::unique_lock lock(lane.mutex);
    lane.freed.wait(lock, [&] { return !lane.busy; });
    lane.busy = true;
  }
  auto automatic = [&] {
    auto settings = api.settings();
    const json::Value* value = settings ? settings->get("auto_software_updates") : nullptr;
    // A missing or non-boolean setting counts as on.
    return !(value != nullptr && value->is_bool() && !value->as_bool());
  };
  const auto& service = api.environment().update_service;
  if (automatic() && service) {
    std::optional<json::Value> result;
    if (auto found = service->check_update()) {
      result = std::move(*found);
    } else {
      // A failed check falls back to what is already staged.
      result = service->refresh_staged_update();
    }
    const json::Value* available = result ? result->get("available") : nullptr;
    if (available != nullptr && *available == json::Value(true)) {
      bool stored = false;
      {
        std::lock_guard state(api.app_state_lock);
        // Asked again, as the setting may have changed while the check ran.
        if (automatic()) {
          std::lock_guard notice(api.startup_update_mutex);
          api.startup_update = std::move(*result);
          stored = true;
        }
      }
      if (stored) api.notify_changed();
    }
  }
  release_lane(lane);
}

}  // namespace tarvel::api
