/*
 * Turns the outcome of an action into the object the page reads, and gives a failed action its
 * traces: an exception record, a log line and the shared status message. The error text is
 * redacted once per recorded failure, and that one text serves the log, the status message and the
 * reply.
 */
#include "desktop/api/state/replies.h"

#include <mutex>

#include "common/log/log.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/diagnostics/redaction.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kDesktopLog = "tarvel.desktop";

}  // namespace

std::string panic_payload_text(const std::exception_ptr& payload) {
  // An exception_ptr can be read only by rethrowing it, so the payload must not be null.
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& error) {
    std::string text = error.what();
    if (!text.empty()) return text;
  } catch (...) {
  }
  // Reached by an empty what() and by thrown values outside std::exception, such as an int.
  return std::string(kInternalError);
}

std::string hidden_text(DesktopApi& api, const AppError& error) {
  auto settings = api.current_settings();
  return diagnostics::redact_with_settings(error.message, {}, diagnostics::collect_secret_values(*settings));
}

void log_action_failure(std::string_view name, const std::string& hidden) {
  if (log::enabled(log::Level::Warning)) {
    log::warning(kDesktopLog, "桌面操作 " + std::string(name) + " 失败：" + hidden);
  }
}

json::Value ok_reply(json::Value value) { return json::Object{{"ok", true}, {"value", std::move(value)}}; }
json::Value error_reply(std::string_view text) { return json::Object{{"ok", false}, {"error", std::string(text)}}; }
json::Value failure_reply(std::string text) { return json::Object{{"ok", false}, {"error", std::move(text)}}; }

TaskResult framed_reply(const TaskResult& result) {
  if (result) return ok_reply(*result);
  // A refusal leaves as a successful result holding an ok:false object, so callers see unexpected
  // only for other errors.
  if (result.error().code == settings::ErrorCode::action_refused) return failure_reply(result.error().message);
  return std::unexpected(result.error());
}

json::Value record_action_failure(DesktopApi& api, std::string_view name, const AppError& error) {
  settings::record_exception(name, settings::error_code(error));
  std::string hidden = hidden_text(api, error);
  log_action_failure(name, hidden);
  {
    // The scope ends before notify_changed, so the mutex is not held during the notification.
    std::lock_guard lock(api.status_message_mutex);
    api.status_message = hidden;
  }
  api.notify_changed();
  return failure_reply(std::move(hidden));
}

}  // namespace tarvel::api
