/*
 * Runs a route's checks side by side and gathers their reports into one JSON object.
 * run_route_checks_parallel builds a list of named bodies, starts a thread for each, then joins
 * them in list order and moves the results over. Most outcomes pass through run_check_reported,
 * which turns a failure into a redacted error object and sends the result to the page; the browser
 * and region hooks get the context and hand back a finished value instead. The threads use
 * context, api and the payloads by reference, so they have to end before the function does.
 */
#include "desktop/api/checks/route_checks.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/sync/named_thread.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/replies.h"
#include "desktop/clients/check_progress.h"
#include "desktop/diagnostics/redaction.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kThreadEnded = "检测线程异常退出。";

// Only the error's message survives, since a CheckOutcome carries a plain text.
CheckOutcome outcome_of(std::expected<json::Value, settings::AppError> result) {
  if (!result) return std::unexpected(std::move(result.error().message));
  return std::move(*result);
}

CheckOutcome unknown() { return std::unexpected(std::string(kUnknownAction)); }

// One check thread: its name, and what it gave unless it ended abnormally.
struct CheckThread {
  std::string name;
  std::optional<json::Value> result;
  // Declared last and so destroyed first: a jthread joins in its destructor, while name and
  // result, which the thread uses, still exist.
  std::optional<std::jthread> thread;
};

}  // namespace

json::Value run_check_reported(const ReportContext& context, std::string_view name, CheckOutcome outcome) {
  json::Value result;
  if (!outcome) {
    settings::record_exception(std::string("check.").append(name), "check_failed");
    // Redacted before the result is sent or returned, so the page event and the returned object
    // carry the same hidden text.
    result = json::Object{{"error", diagnostics::redact_with_settings(outcome.error(), {}, context.secrets)}};
  } else {
    result = std::move(*outcome);
  }
  // A context without api or payload still yields the result and just sends no event.
  if (context.api != nullptr && context.payload != nullptr) {
    std::shared_ptr<EventEmitter> page = context.api->event_emitter();
    clients::emit_check_progress(page.get(), *context.payload,
                                 json::Object{{"observation", json::Object{{std::string(name), result}}}});
  }
  return result;
}

json::Value query_guard_status(const ReportContext& context, DesktopApi& api) {
  const DesktopApiEnvironment& environment = api.environment();
  if (!environment.guard_status_report) return run_check_reported(context, "guard", unknown());
  json::Value report = environment.guard_status_report(api);
  // The page's system_guard follows the fresh report at once.
  api.notify_changed();
  return run_check_reported(context, "guard", std::move(report));
}

void run_route_checks_parallel(const ReportContext& context, DesktopApi& api, const json::Value& payload,
                               const json::Value& browser_payload, bool fingerprint, bool overview_route,
                               const json::Value& route, json::Object& result) {
  const DesktopApiEnvironment& environment = api.environment();
  using Body = std::function<json::Value()>;
  // check is moved into the body, but name is a view and context a reference; the names passed
  // below are literals, which outlive the threads.
  auto reported = [&context](std::string_view name, std::function<CheckOutcome()> check) -> Body {
    return [&context, name, check = std::move(check)] { return run_check_reported(context, name, check()); };
  };
  std::vector<std::pair<std::string, Body>> bodies;
  bodies.emplace_back("ip", reported("ip", [&] { return outcome_of(api.action_handlers().check_reputation(api, payload)); }));
  bodies.emplace_back("platform",
                      reported("platform", [&] { return outcome_of(api.action_handlers().probe_platforms(api, payload)); }));
  bodies.emplace_back("browser", [&]() -> json::Value {
    if (environment.await_browser_report) return environment.await_browser_report(context, api, browser_payload);
    return run_check_reported(context, "browser", unknown());
  });
  bodies.emplace_back("guard", [&] { return query_guard_status(context, api); });
  if (fingerprint) {
    bodies.emplace_back("fingerprint", reported("fingerprint", [&] {
                          return outcome_of(api.action_handlers().check_exit_fingerprint(api, payload));
                        }));
  }
  if (overview_route) {
    bodies.emplace_back("region", [&]() -> json::Value {
      if (environment.chrome_region_check_task) return environment.chrome_region_check_task(context, api, route);
      return run_check_reported(context, "region", unknown());
    });
  } else {
    // Set before the threads start, so region comes ahead of ip in the object.
    result.set("region", run_check_reported(context, "region",
                                            json::Value(json::Object{{"skipped", std::string(kRegionSkipped)}})));
  }

  // A check that faults has no result: the joining thread reports it as ended abnormally.
  // A thread the system would not start is a fault of the run itself: the started checks are
  // waited for, and the run ends with the system's reason, filling in nothing more.
  std::vector<CheckThread> threads(bodies.size());
  std::optional<std::string> refused;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The thread keeps references to this slot and its body, so neither vector may grow once the
    // first thread runs.
    CheckThread& slot = threads[i];
    slot.name = bodies[i].first;
    slot.thread = sync::spawn_named("tarvel-route-checks", [&slot, &body = bodies[i].second] {
      if (sync::run_guarded(slot.name, [&] { slot.result = body(); })) slot.result.reset();
    });
    // Slots from the refused one on stay without a thread, hence the test before joining below.
    if (!slot.thread) {
      refused = sync::last_spawn_error();
      break;
    }
  }
  if (refused) {
    for (CheckThread& slot : threads) {
      if (slot.thread) slot.thread->join();
    }
    throw std::runtime_error(*refused);
  }
  // Joining in slot order fixes the member order: if guard ends before ip, ip is still set first.
  // Only the calling thread writes to result, so it needs no lock.
  for (CheckThread& slot : threads) {
    slot.thread->join();
    if (slot.result) {
      result.set(slot.name, std::move(*slot.result));
    } else {
      result.set(slot.name, run_check_reported(context, slot.name, std::unexpected(std::string(kThreadEnded))));
    }
  }
}

}  // namespace tarvel::api
