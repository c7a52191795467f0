/*
 * Drives the browser leak check one command at a time and records its side effects, so a test can
 * compare both the results and what happened on the way. The ops that run or await a check build
 * their neighbours from the command and pass them on with a check state that lasts for the whole
 * process, so an answer depends on the commands before it. Opened addresses, change notices,
 * exception events and log records gather in one recording, which browser_check_calls hands over
 * and empties. The remaining evaluation ops work on their arguments and leave that check state
 * alone.
 */
#include "tools/tarvel-checks/browser_ops.h"

#include <mutex>

#include "common/log/log.h"
#include "desktop/api/checks/route_checks.h"
#include "desktop/checks/browser/report_values.h"
#include "desktop/checks/browser_check_state.h"
#include "desktop/checks/exit/exit_lookups.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::tools {
namespace {

namespace checks = tarvel::checks;
using settings::AppError;

// What the check did since the last ask, in order.
struct Calls {
  // Guards events; both methods take it, so additions from different threads do not corrupt the
  // list.
  std::mutex mutex;
  json::Array events;
  void add(std::string key, json::Value value) {
    std::lock_guard lock(mutex);
    events.emplace_back(json::Object{{std::move(key), std::move(value)}});
  }
  // The list is swapped for an empty one under the lock, so an event lands in exactly one answer.
  // A second ask with nothing new in between gives [].
  json::Array take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, json::Array{});
  }
};

// Never deleted, so a hook or sink that fires late in the shutdown still finds the recording.
Calls& calls() {
  static Calls* recorded = new Calls();
  return *recorded;
}

// The exception events and log records also reach the recording, once per session.
void record_events() {
  static std::once_flag once;
  // A second installation would chain the new hook to the first and record each event twice.
  std::call_once(once, [] {
    // The holder is made before the hook because the lambda needs the previous hook, which is
    // known only once the installation returns. The lambda and this code share the holder through
    // the pointer.
    auto previous_hook = std::make_shared<settings::ExceptionHook>();
    *previous_hook = settings::install_exception_hook([previous_hook](std::string_view source, std::string_view reason) {
      calls().add("record", json::Array{std::string(source), std::string(reason)});
      if (*previous_hook) (*previous_hook)(source, reason);
    });
    auto previous_sink = std::make_shared<log::Sink>();
    *previous_sink = log::set_sink([previous_sink](const log::Record& record) {
      calls().add("log", json::Array{std::string(log::level_name(record.level)), record.target, record.message});
      // The record still reaches the sink that was there before, if there was one; without the
      // test an empty sink would be called.
      if (*previous_sink) (*previous_sink)(record);
    });
  });
}

// One state serves all commands, so that waiting or stopping acts on the check an earlier command
// started. It is never deleted.
checks::BrowserCheckState& state() {
  static checks::BrowserCheckState* held = new checks::BrowserCheckState();
  return *held;
}

// A missing member and one of another type both read as the empty string.
std::string text_of(const json::Value& command, std::string_view key) {
  const json::Value* v = command.get(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// The route as the command names it; the route generation is 0.
class ToolNeighbours final : public checks::BrowserCheckNeighbours {
 public:
  // Keeps a reference and no copy, so the command must outlive this object.
  explicit ToolNeighbours(const json::Value& command) : command_(command) {}
  std::expected<checks::BrowserCheckRoute, AppError> resolve_route(const json::Value&) override {
    // The route comes from the command and the argument is ignored. A port that is missing, not an
    // unsigned number or above 65535 becomes 0, so 70000 gives 0 and not the wrapped 4464.
    const json::Value* port = command_.get("port");
    return checks::BrowserCheckRoute{
        static_cast<std::uint16_t>(port != nullptr && port->is_u64() && port->as_u64() <= 65535 ? port->as_u64() : 0),
        text_of(command_, "route"), text_of(command_, "expected")};
  }
  std::uint64_t route_generation() override { return 0; }
  std::function<void()> change_notifier() override {
    // The callback captures nothing, so it does not depend on this object's lifetime.
    return [] { calls().add("changed", true); };
  }
  std::expected<void, AppError> shell_open(const std::string& url) override {
    // No browser is started: the address is recorded and success reported, and the test has to
    // fetch the address from the recording.
    calls().add("open", url);
    return {};
  }
  std::expected<json::Value, std::string> lookup_exit_geo(std::uint16_t port) override {
    // The lookup is the default one and not scripted, so it depends on what listens on that
    // loopback port.
    return checks::lookup_exit_geo_default(checks::ProxyEndpoint{"127.0.0.1", port});
  }

 private:
  const json::Value& command_;
};

OpResult refused(const AppError& error) {
  return std::unexpected(OpFailure{std::string(settings::error_code(error)), error.message});
}

// Treats an explicit null like a missing member; both give a null pointer.
const json::Value* present(const json::Value& command, std::string_view key) {
  const json::Value* v = command.get(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

}  // namespace

const std::map<std::string, Op, std::less<>>& browser_operations() {
  static const std::map<std::string, Op, std::less<>> ops{
      {"run_browser_check",
       [](const json::Value& c) -> OpResult {
         // Comes first so that the events and log records of the check itself are recorded.
         record_events();
         ToolNeighbours neighbours(c);
         auto result = checks::run_browser_check(state(), neighbours, c);
         if (!result) return refused(result.error());
         return std::move(*result);
       }},
      {"await_browser_report",
       [](const json::Value& c) -> OpResult {
         record_events();
         ToolNeighbours neighbours(c);
         api::ReportContext context;
         json::Value result =
             api::run_check_reported(context, "browser", checks::await_browser_report(state(), neighbours, c));
         // The result is recorded as progress and also returned, so it appears both in the reply
         // and in the next browser_check_calls.
         calls().add("progress", json::Object{{"observation", json::Object{{"browser", result}}}});
         return result;
       }},
      {"browser_report_or_waiting",
       [](const json::Value&) -> OpResult {
         // The lock covers the whole call, so the answer comes from one moment of the shared
         // state. The stop op below makes its call without holding this mutex.
         std::lock_guard lock(state().shared->mutex);
         return checks::browser_report_or_waiting(*state().shared);
       }},
      {"stop_previous_browser_check",
       [](const json::Value&) -> OpResult {
         checks::stop_previous_browser_check(*state().shared);
         return json::Value();
       }},
      {"browser_check_calls", [](const json::Value&) -> OpResult { return json::Value(calls().take()); }},
      {"evaluate_webrtc_and_ipv6",
       [](const json::Value& c) -> OpResult {
         // A report that is missing or not an object is judged as an empty object.
         const json::Value* report = c.get("report");
         return checks::evaluate_webrtc_and_ipv6(report != nullptr && report->is_object() ? *report
                                                                                          : json::Value(json::Object{}));
       }},
      {"canonical_ip_text",
       [](const json::Value& c) -> OpResult {
         const json::Value* v6_only = c.get("v6_only");
         return json::Value(checks::canonical_ip_text(c.get("value"), v6_only != nullptr && v6_only->truthy()));
       }},
      {"unique_public_ips",
       [](const json::Value& c) -> OpResult {
         json::Array out;
         for (std::string& ip : checks::unique_public_ips(present(c, "value"))) out.emplace_back(std::move(ip));
         return json::Value(std::move(out));
       }},
  };
  return ops;
}

}  // namespace tarvel::tools
