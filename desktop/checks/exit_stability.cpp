#include "desktop/checks/exit_stability.h"

namespace tarvel::checks {

void run_exit_stability(const std::shared_ptr<ExitStabilityState>& state, const json::Object&,
                        const std::filesystem::path&) {
  json::Value changed;
  {
    std::lock_guard lock(state->mutex);
    if (!state->document.is_object()) state->document = json::Object{};
    json::Object& document = state->document.as_object();
    document.set("active", false);
    document.set("error", "内部错误");
    ++state->revision;
    changed = state->document;
  }
  if (state->on_change) state->on_change(changed);
}

}  // namespace tarvel::checks
