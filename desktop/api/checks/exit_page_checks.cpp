/*
 * Resolves the route described by the payload against the current settings and the core's running
 * state, then runs the fingerprint or platform check through that route's host and port. A payload
 * that resolves to no route returns the resolver's error before a check begins. The ActionHandlers
 * members only forward to the free functions, so both ways in behave alike.
 */
#include "desktop/api/checks/exit_page_checks.h"

#include <memory>

#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/checks/pages/exit_fingerprint.h"
#include "desktop/checks/services/ai_platforms.h"
#include "desktop/clients/check_progress.h"
#include "desktop/clients/check_route.h"

namespace tarvel::api {

using settings::AppError;

namespace {

using Result = std::expected<json::Value, AppError>;

// A failed check becomes a refusal that carries the check's own text, not an internal error.
Result reported(std::expected<json::Value, std::string> report) {
  if (!report) return std::unexpected(AppError::refused(std::move(report.error())));
  return std::move(*report);
}

}  // namespace

Result check_exit_fingerprint(DesktopApi& api, const json::Value& payload) {
  auto target = clients::resolve_check_route(*api.current_settings(), api.backend().core_running(), payload);
  if (!target) return std::unexpected(target.error());
  return reported(checks::check_exit_fingerprint(checks::ProxyEndpoint{target->host, target->port}, target->name,
                                                 target->expected));
}

Result probe_platforms(DesktopApi& api, const json::Value& payload) {
  auto target = clients::resolve_check_route(*api.current_settings(), api.backend().core_running(), payload);
  if (!target) return std::unexpected(target.error());
  checks::PlatformProgress progress;
  const json::Value* check_id = payload.get("check_id");
  // Without a string `check_id` the callback stays empty and the page gets no progress.
  if (check_id != nullptr && check_id->is_string()) {
    std::shared_ptr<EventEmitter> page = api.event_emitter();
    // The payload is held by reference, so the callback must not be called after this function
    // returns; the emitter is kept alive by shared ownership.
    progress = [page, &payload](json::Value update) {
      clients::emit_check_progress(page.get(), payload, std::move(update));
    };
  }
  return reported(checks::probe_platforms(checks::ProxyEndpoint{target->host, target->port}, target->name, progress));
}

ActionHandlers::Result ActionHandlers::check_exit_fingerprint(DesktopApi& api, const json::Value& payload) {
  // Without the qualifier the name would find this member itself and recurse without end.
  return api::check_exit_fingerprint(api, payload);
}

ActionHandlers::Result ActionHandlers::probe_platforms(DesktopApi& api, const json::Value& payload) {
  return api::probe_platforms(api, payload);
}

}  // namespace tarvel::api
