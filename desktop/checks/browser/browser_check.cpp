/*
 * Runs a leak check for one proxy route: serves a report page on a loopback port, starts a browser
 * on it and begins network lookups in the background. run_browser_check replaces the previous
 * check, publishes the new one in the shared state and starts a cycle through
 * restart_browser_check. A cycle has its own page token and ReportWaiter, and comparing the waiter
 * tells a late failure of an old cycle from a current one. Where locks nest, the shared mutex is
 * taken before the token mutex or the waiter's own. await_browser_report runs the same task, then
 * blocks until that cycle ends.
 */
#include "desktop/checks/browser/browser_check.h"

#include <chrono>
#include <condition_variable>
#include <deque>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "common/sync/spawn_failure.h"
#include "common/sys/files.h"
#include "common/sys/socket.h"
#include "common/text/unicode.h"
#include "desktop/checks/browser/check_browser.h"
#include "desktop/checks/browser/headless_run.h"
#include "desktop/checks/browser/page_server.h"
#include "desktop/checks/browser_check_state.h"
#include "desktop/checks/leak/dns_leak_test.h"
#include "desktop/checks/leak/ip_details.h"
#include "desktop/checks/leak/ipv6_probes.h"
#include "desktop/checks/leak/leak_check_env.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/file_read.h"

namespace tarvel::checks {

using settings::AppError;
using SteadyClock = std::chrono::steady_clock;

// ---- the report waiter ------------------------------------------------------------------

bool ReportWaiter::arrived() {
  std::lock_guard lock(mutex_);
  return arrived_;
}

void ReportWaiter::set_arrived() {
  {
    std::lock_guard lock(mutex_);
    arrived_ = true;
  }
  // Waiters for the report and waiters for the end of runs share this one condition variable, so
  // everyone is woken and each predicate decides whether to go on.
  signal_.notify_all();
}

bool ReportWaiter::wait_until(SteadyClock::time_point until) {
  std::unique_lock lock(mutex_);
  signal_.wait_until(lock, until, [&] { return arrived_; });
  return arrived_;
}

void ReportWaiter::run_started() {
  std::lock_guard lock(mutex_);
  ++runs_;
}

void ReportWaiter::run_ended() {
  {
    std::lock_guard lock(mutex_);
    --runs_;
  }
  signal_.notify_all();
}

// Returns true at once when no run was counted. False means the time ran out with a browser run
// still counted.
bool ReportWaiter::wait_runs_ended(SteadyClock::time_point until) {
  std::unique_lock lock(mutex_);
  signal_.wait_until(lock, until, [&] { return runs_ <= 0; });
  return runs_ <= 0;
}

// ---- the default environment ------------------------------------------------------------

namespace {

using Answer = std::expected<json::Value, ProbeError>;

// An answer that succeeds but is falsy, such as an empty list, does not count as good, so
// hedged_call goes on to a second attempt.
bool good(const Answer& answer) { return answer && answer->truthy(); }

}  // namespace

// Runs the body once and starts a second copy if the first is slow, comes back empty or fails in a
// way worth repeating; the first good answer wins. The body may run twice at the same time, and
// the losing copy can outlive this call, so it must own what it uses.
Answer hedged_call(std::function<Answer()> body, std::chrono::milliseconds hedge) {
  struct Inbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Answer> answers;
  };
  // The inbox is shared because a detached attempt may still deliver its answer after the caller
  // has returned.
  auto inbox = std::make_shared<Inbox>();
  auto start = [&] {
    bool started = sync::spawn_detached_named("tarvel-dns-hedge", [inbox, body] {
      Answer answer = body();
      {
        std::lock_guard lock(inbox->mutex);
        inbox->answers.push_back(std::move(answer));
      }
      inbox->ready.notify_all();
    });
    // A lookup that cannot start answers as a failed one, so the waits below still end.
    if (!started) {
      {
        std::lock_guard lock(inbox->mutex);
        inbox->answers.push_back(std::unexpected(ProbeError::other(sync::last_spawn_error())));
      }
      inbox->ready.notify_all();
    }
  };
  // With a deadline this gives nothing once the time is up. Without one it blocks until an answer
  // comes, which works because an attempt that is started, or fails to start, puts one answer in
  // the inbox.
  auto next = [&](std::optional<SteadyClock::time_point> until) -> std::optional<Answer> {
    std::unique_lock lock(inbox->mutex);
    if (until) {
      inbox->ready.wait_until(lock, *until, [&] { return !inbox->answers.empty(); });
    } else {
      inbox->ready.wait(lock, [&] { return !inbox->answers.empty(); });
    }
    if (inbox->answers.empty()) return std::nullopt;
    Answer answer = std::move(inbox->answers.front());
    inbox->answers.pop_front();
    return answer;
  };
  using Kind = ProbeError::Kind;
  start();
  // This counts the answers still to come after the second start: two if the first attempt is
  // merely late, one if its answer was already taken. A higher count would leave the loop below
  // waiting forever.
  int expected_more = 2;
  if (std::optional<Answer> first = next(SteadyClock::now() + hedge)) {
    if (good(*first)) return std::move(*first);
    // Only a time-out or a broken TLS end is worth a second attempt.
    if (!*first && (is_message_failure(first->error()) || first->error().kind == Kind::CertificateVerify)) {
      return std::move(*first);
    }
    expected_more = 1;
  }
  start();
  std::optional<ProbeError> last_error;
  for (int i = 0; i < expected_more; ++i) {
    Answer answer = *next(std::nullopt);
    if (good(answer)) return answer;
    if (!answer) {
      // A certificate failure ends the call at once, even if the other attempt is still running.
      if (answer.error().kind == Kind::CertificateVerify) return answer;
      last_error = answer.error();
    }
  }
  // An error seen in this loop outranks an empty answer. The first attempt's early error is not
  // kept, so a time-out followed by an empty second answer yields the empty list.
  if (last_error) return std::unexpected(*last_error);
  return json::Value(json::Array{});
}

std::expected<void, AppError> BrowserCheckEnv::find_check_browser(const std::string& page_url, std::uint16_t route_port,
                                                                  std::shared_ptr<ReportWaiter> waiter,
                                                                  std::shared_ptr<const FailureCallback> failure) {
  std::optional<std::filesystem::path> executable = find_check_browser_path();
  if (!executable) return std::unexpected(AppError::internal(std::string(kNoCheckBrowserText)));
  // The run is counted before its thread exists. Counted inside the thread, a quit could find zero
  // runs and stop waiting just before the browser starts. The failed start below takes the count
  // back.
  waiter->run_started();
  bool started = sync::spawn_detached_named(
      "tarvel-browser-run", [executable = *executable, page_url, waiter, failure, route_port] {
        run_headless_browser_check(executable, page_url, waiter, failure, route_port);
        waiter->run_ended();
      });
  if (!started) {
    waiter->run_ended();
    return std::unexpected(
        AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other, sync::last_spawn_error())));
  }
  return {};
}

EarlyLookups BrowserCheckEnv::run_browser_checks(const std::optional<ProxyEndpoint>& proxy, const std::string& expected,
                                                 bool look_up_real_network) {
  std::shared_ptr<LeakCheckEnv> env = leak_check_env();
  BackgroundJob<std::string> prefetch =
      run_background_job("tarvel-early-ipv6", [env, proxy] { return prefetch_ipv6_echo(proxy, env); });
  // This job waits for the IPv6 address from the job above. If there was none it ends with an
  // empty result, because a details lookup without an address would ask about something else.
  BackgroundJob<DetailsResult> prefetched = run_background_job("tarvel-early-ipv6-ip", [env, proxy, prefetch]() -> DetailsResult {
    std::string address = prefetch.wait();
    if (address.empty()) return std::optional<json::Value>();
    return env->ip_details(proxy, address);
  });
  // Without this lookup the member stays empty, which is how restart_browser_check asks for it.
  // Both arguments are empty here, so the request names neither a proxy nor an address.
  std::optional<BackgroundJob<DetailsResult>> real;
  if (look_up_real_network) {
    real = run_background_job("tarvel-early-real", [env] { return env->ip_details(std::nullopt, std::nullopt); });
  }
  BackgroundJob<DetailsResult> expected_details =
      run_background_job("tarvel-early-exit", [env, proxy, expected] { return env->ip_details(proxy, expected); });
  BackgroundJob<Answer> dns = run_background_job(
      "tarvel-early-dns", [env, proxy] { return hedged_call([env, proxy] { return env->start_dns_leak_test(proxy); }); });
  return EarlyLookups{expected_details, prefetch, prefetched, dns, real};
}

Answer BrowserCheckEnv::run_leak_probes(const std::optional<ProxyEndpoint>& proxy, const std::string& expected,
                                        const json::Value& report, const std::string& dns_id, LeakProbeInputs inputs) {
  // The namespace is spelled out because the plain name would find this method again and recurse.
  return checks::run_leak_probes(proxy, expected, report, dns_id, std::move(inputs));
}

Answer BrowserCheckEnv::start_dns_leak_test_via_route(const std::optional<ProxyEndpoint>& proxy) {
  return hedged_call([proxy] { return leak_check_env()->start_dns_leak_test(proxy); });
}

std::expected<json::Array, ProbeError> BrowserCheckEnv::fetch_dns_leak_results_via_route(
    const std::optional<ProxyEndpoint>& proxy, const std::string& test_id) {
  // The records are wrapped in a JSON array so that hedged_call can treat an empty list as a
  // reason to ask again. If both attempts find nothing, the caller gets an empty array, not an
  // error.
  Answer answer = hedged_call([proxy, test_id]() -> Answer {
    auto records = leak_check_env()->fetch_dns_leak_results(proxy, test_id);
    if (!records) return std::unexpected(records.error());
    return json::Value(std::move(*records));
  });
  if (!answer) return std::unexpected(answer.error());
  if (answer->is_array()) return answer->as_array();
  return json::Array{};
}

std::shared_ptr<BrowserCheckEnv> default_browser_check_env() { return std::make_shared<BrowserCheckEnv>(); }

// ---- the shared state ---------------------------------------------------------------------

BrowserCheckShared::BrowserCheckShared(std::shared_ptr<BrowserCheckEnv> environment) : env(std::move(environment)) {}

// Lays the value's members over the opening record, so the value wins where both have a key. For a
// failure, opened_at, expected and via are joined by status, summary and timed_out. It takes no
// lock; report_cycle_failure calls it with the shared mutex held.
json::Object merge_opening_record(const BrowserCheckShared& shared, const json::Value& value) {
  json::Object merged = shared.opening ? *shared.opening : json::Object{};
  if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) merged.set(key, member);
  }
  return merged;
}

void record_browser_report_exceptions(const json::Value& report) {
  if (!report.is_object()) return;
  const json::Value* status = report.get("status");
  if (status != nullptr && status->is_string() && status->as_string() == "error") {
    const json::Value* timed_out = report.get("timed_out");
    const bool timeout = timed_out != nullptr && timed_out->is_bool() && timed_out->as_bool();
    settings::record_exception("check.browser", timeout ? "timeout" : "check_failed");
  }
  // Sections are looked at whatever the overall status was, so a finished report can still record
  // a leak.
  const json::Value* sections = report.get("sections");
  if (sections == nullptr || !sections->is_array()) return;
  for (const json::Value& section : sections->as_array()) {
    if (!section.is_object()) continue;
    const json::Value* key = section.get("key");
    const json::Value* verdict = section.get("verdict");
    if (key == nullptr || !key->is_string() || verdict == nullptr || !verdict->is_string()) continue;
    // Both texts stay empty for a key or verdict not listed here, and then nothing is recorded. A
    // dns section with verdict warn, for example, is recorded as check.dns with check_warning.
    std::string_view source;
    if (key->as_string() == "ip") source = "check.browser_ip";
    if (key->as_string() == "dns") source = "check.dns";
    if (key->as_string() == "ipv6") source = "check.ipv6";
    if (key->as_string() == "webrtc") source = "check.webrtc";
    std::string_view reason;
    if (verdict->as_string() == "timeout") reason = "timeout";
    if (verdict->as_string() == "unknown") reason = "inconclusive";
    if (verdict->as_string() == "leak") reason = "leak";
    if (verdict->as_string() == "warn") reason = "check_warning";
    if (!source.empty() && !reason.empty()) settings::record_exception(source, reason);
  }
}

void report_cycle_failure(const std::shared_ptr<BrowserCheckShared>& shared, const std::shared_ptr<ReportWaiter>& waiter,
                          const std::shared_ptr<const std::function<void()>>& report_callback, const std::string& message,
                          bool timed_out) {
  {
    std::lock_guard lock(shared->mutex);
    // A failure counts only for the cycle that is current and still open. After a restart or a
    // stop the waiter differs, and once a result is in, a later failure must not overwrite it.
    if (shared->waiter != waiter || waiter->arrived()) return;
    json::Object report = merge_opening_record(
        *shared, json::Object{{"status", "error"}, {"summary", message}, {"timed_out", timed_out}});
    record_browser_report_exceptions(report);
    // The report is stored before the waiter is marked, under the same lock, so a woken reader
    // that takes the lock finds it there.
    shared->report = json::Value(std::move(report));
    waiter->set_arrived();
  }
  // The callback runs after the lock is released, so it may read the shared state itself.
  if (report_callback && *report_callback) (*report_callback)();
}

json::Value browser_report_or_waiting(BrowserCheckShared& shared) {
  // Reads the shared members without locking, so the caller must hold the shared mutex.
  return browser_report_or_waiting(shared.report, shared.opening);
}

// ---- cycles and replacement -----------------------------------------------------------------

void restart_browser_check(const std::shared_ptr<BrowserCheckRun>& check) {
  const std::shared_ptr<BrowserCheckShared>& shared = check->shared;
  std::shared_ptr<ReportWaiter> waiter;
  std::string token;
  {
    std::lock_guard lock(shared->mutex);
    // Nothing happens if the check has been replaced or its cycle is still running, so repeated
    // calls do not start a second browser.
    if (shared->current != check) return;
    if (shared->waiter && !shared->waiter->arrived()) return;
    {
      std::lock_guard token_lock(check->token_mutex);
      // A new token and the dropped lookups separate this cycle from the last one: results
      // gathered for the old page cannot be reused for the new one.
      check->page_token = new_page_token();
      check->early_lookups.reset();
      check->dns_cache.reset();
      token = check->page_token;
    }
    waiter = std::make_shared<ReportWaiter>();
    shared->waiter = waiter;
    shared->report.reset();
  }
  // The callback holds the shared state weakly, so a browser run that outlasts it does not keep it
  // alive; its failure is then dropped. The waiter is held strongly because it identifies the
  // cycle.
  auto failure = std::make_shared<const FailureCallback>(
      [weak = std::weak_ptr<BrowserCheckShared>(shared), waiter, callback = check->report_callback](
          const std::string& message, bool timed_out) {
        if (auto strong = weak.lock()) report_cycle_failure(strong, waiter, callback, message, timed_out);
      });
  const std::string url = fmt::format("http://127.0.0.1:{}/{}", check->port, token);
  // Port 0 stands for no route proxy.
  const std::uint16_t route_port = check->route_proxy ? check->route_proxy->port : 0;
  auto found = shared->env->find_check_browser(url, route_port, waiter, failure);
  if (!found) {
    // No browser will deliver a report, so the error is published as this cycle's report and the
    // lookups are not started.
    report_cycle_failure(shared, waiter, check->report_callback, found.error().message, false);
    return;
  }
  auto lookups = std::make_shared<const EarlyLookups>(shared->env->run_browser_checks(check->route_proxy, check->expected, false));
  std::lock_guard lock(shared->mutex);
  std::lock_guard token_lock(check->token_mutex);
  // The lookups were started without a lock, and another restart may have issued a new token
  // meanwhile. In that case they belong to an old cycle and are dropped.
  if (check->page_token == token) check->early_lookups = std::move(lookups);
}

// Detaches the current check under the lock, then ends its page server outside it. The returned
// waiter lets a caller wait for browser runs still under way; it is null if no cycle had begun.
std::shared_ptr<ReportWaiter> stop_previous_browser_check(BrowserCheckShared& shared) {
  std::shared_ptr<ReportWaiter> waiter;
  std::shared_ptr<BrowserCheckRun> previous;
  {
    std::lock_guard lock(shared.mutex);
    waiter = std::move(shared.waiter);
    shared.waiter.reset();
    // Marking the old waiter wakes whoever is blocked on it. They find a different waiter in the
    // shared state and report that the check ended.
    if (waiter) waiter->set_arrived();
    previous = std::move(shared.current);
    shared.current.reset();
  }
  if (previous) {
    // The flag is set before the connection is made, so an accept that the connection wakes finds
    // it already set. The outcome of the connection does not matter.
    previous->stop.store(true);
    (void)sys::tcp_connect("127.0.0.1", previous->port, sys::deadline_in(std::chrono::seconds(1)));
    std::optional<std::jthread> accept;
    {
      std::lock_guard lock(previous->accept_mutex);
      accept = std::move(previous->accept_thread);
      // A moved-from optional still holds a value, so it is reset to show a second caller that
      // there is no thread left to join.
      previous->accept_thread.reset();
    }
    // The join happens with neither lock held, so a server thread that needs one of them can still
    // finish.
    if (accept && accept->joinable()) accept->join();
  }
  return waiter;
}

void stop_browser_check_for_quit(BrowserCheckShared& shared, double seconds) {
  std::shared_ptr<ReportWaiter> waiter = stop_previous_browser_check(shared);
  if (!waiter) return;
  // The result is ignored: once the time is up, quitting goes ahead even if a run has not ended.
  waiter->wait_runs_ended(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(seconds)));
}

// ---- the task ---------------------------------------------------------------------------------

namespace {

// Works in one pass and does not search the inserted text again. The search text must not be
// empty, or the position would never advance.
std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t found = text.find(from, at);
    if (found == std::string::npos) break;
    out.append(text, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::string ascii_literal(const std::string& text) {
  std::string out;
  json::py_json_string(out, text, true);
  return out;
}

double unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(since).count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return seconds < 0 ? 0.0 : seconds;
}

std::expected<std::string, AppError> read_page_template() {
  const std::filesystem::path file = settings::app_dir() / "assets" / "leak-check.html";
  auto read = sys::read_file_limited(settings::sys_path(file), kLeakPageTemplateLimit);
  if (!read) return std::unexpected(AppError::io(read.error()));
  std::string body = std::move(*read);
  if (!text::is_valid_utf8(body)) {
    return std::unexpected(
        AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other, "stream did not contain valid UTF-8")));
  }
  return body;
}

}  // namespace

std::string fill_check_page(const std::string& page_template, const std::string& expected, const std::string& via,
                            bool viewer) {
  const std::string via_literal = replace_all(ascii_literal(via), "<", "\\u003c");
  std::string page = replace_all(page_template, "__EXPECTED_IP__", ascii_literal(expected));
  page = replace_all(page, "__VIA_LABEL__", via_literal);
  return replace_all(page, "__REPORT_VIEWER__", viewer ? "true" : "false");
}

std::expected<json::Value, AppError> run_browser_check(BrowserCheckState& state, BrowserCheckNeighbours& neighbours,
                                                       const json::Value& payload) {
  {
    // Cleared first, so a run that fails at a later step leaves no generation behind; it is set
    // again after the check has started.
    std::lock_guard lock(state.generation_mutex);
    state.generation.reset();
  }
  auto route = neighbours.resolve_route(payload);
  if (!route) return std::unexpected(route.error());
  // Read before the slower steps, so the stored number belongs to the route resolved here even if
  // the route changes during the lookup.
  const std::uint64_t generation = neighbours.route_generation();
  std::string expected_text = route->expected;
  if (expected_text.empty()) {
    auto looked_up = neighbours.lookup_exit_geo(route->port);
    // The lookup fails with a message of its own: a message-kind error, not a refusal.
    if (!looked_up) return std::unexpected(AppError::internal(looked_up.error()));
    const json::Value* ip = looked_up->get("ip");
    expected_text = ip != nullptr && ip->is_string() ? ip->as_string() : std::string();
  }
  std::optional<text::IpAddress> address = read_ip_text(expected_text);
  if (!address) {
    return std::unexpected(
        AppError::internal(fmt::format("'{}' does not appear to be an IPv4 or IPv6 address", expected_text)));
  }
  // The page and the lookups use this canonical form, while the result returned to the caller
  // keeps the text as it came in.
  const std::string expected = canonical_ip_text(*address);
  auto notifier = std::make_shared<const std::function<void()>>(neighbours.change_notifier());
  const std::shared_ptr<BrowserCheckShared>& shared = state.shared;
  // The old check is stopped only after the route and address have proved usable, so a bad request
  // leaves it running. A failure after this point leaves no check at all.
  stop_previous_browser_check(*shared);
  const std::string viewer_token = new_page_token();
  auto page_template = read_page_template();
  if (!page_template) return std::unexpected(page_template.error());
  // Port 0 lets the system choose a free port, which is read back from the listener below.
  auto listener = sys::Listener::bind("127.0.0.1", 0);
  if (!listener) return std::unexpected(AppError::io(sys::system_error_of(listener.error())));
  auto check = std::make_shared<BrowserCheckRun>();
  check->viewer_token = viewer_token;
  check->check_page = fill_check_page(*page_template, expected, route->name, false);
  check->viewer_page = fill_check_page(*page_template, expected, route->name, true);
  check->expected = expected;
  check->via = route->name;
  check->route_proxy = ProxyEndpoint{"127.0.0.1", route->port};
  check->shared = shared;
  check->report_callback = notifier;
  // A placeholder until restart_browser_check issues the first cycle's own token. The viewer token
  // stays the same through later restarts.
  check->page_token = viewer_token;
  check->port = listener->port();
  {
    std::lock_guard lock(shared->mutex);
    shared->report.reset();
    shared->opening = json::Object{{"opened_at", unix_seconds_now()}, {"expected", expected}, {"via", route->name}};
    // The check must be current before restart_browser_check runs, which otherwise returns without
    // doing anything. The check and the shared state now hold each other, until
    // stop_previous_browser_check clears this pointer.
    shared->current = check;
  }
  std::optional<std::jthread> accept = start_page_server(std::move(*listener), check);
  if (!accept) {
    std::lock_guard lock(shared->mutex);
    // Another run may have put its own check here meanwhile, and that one must stay.
    if (shared->current == check) shared->current.reset();
    return std::unexpected(AppError::io(sync::spawn_failure()));
  }
  {
    std::lock_guard lock(check->accept_mutex);
    // Stored where stop_previous_browser_check looks for the thread it has to join.
    check->accept_thread = std::move(accept);
  }
  restart_browser_check(check);
  {
    std::lock_guard lock(state.generation_mutex);
    state.generation = generation;
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/{}", check->port, viewer_token);
  json::Object result{{"url", url}, {"via", route->name}, {"expected", expected_text}};
  const json::Value* inline_member = payload.get("inline");
  // An inline caller shows the page itself, so the default browser is not opened and the result
  // has no detail text.
  if (inline_member != nullptr && inline_member->truthy()) return json::Value(std::move(result));
  if (neighbours.shell_open(url)) {
    result.push_back("detail", fmt::format("已用默认浏览器打开「{}」的链路检测报告。", route->name));
  } else {
    result.push_back("detail", "无法打开默认浏览器。可复制报告地址查看本次链路检测。");
  }
  return json::Value(std::move(result));
}

std::expected<json::Value, std::string> await_browser_report(BrowserCheckState& state, BrowserCheckNeighbours& neighbours,
                                                             const json::Value& payload) {
  auto opened = run_browser_check(state, neighbours, payload);
  if (!opened) return std::unexpected(opened.error().message);
  const json::Value* url_member = opened->get("url");
  const std::string url = url_member != nullptr && url_member->is_string() ? url_member->as_string() : std::string();
  const std::shared_ptr<BrowserCheckShared>& shared = state.shared;
  std::shared_ptr<ReportWaiter> waiter;
  {
    std::lock_guard lock(shared->mutex);
    // Another run may have taken over since the lock was last held. The port and viewer token in
    // the address show whether the current check is still the one opened above.
    if (!shared->current || !shared->waiter ||
        url != fmt::format("http://127.0.0.1:{}/{}", shared->current->port, shared->current->viewer_token)) {
      return std::unexpected("浏览器检测已被替换。");
    }
    waiter = shared->waiter;
  }
  // The wait holds no lock, so the cycle can store its report meanwhile.
  if (!waiter->wait_until(SteadyClock::now() + std::chrono::seconds(185))) return std::unexpected("浏览器泄漏检测超时。");
  std::lock_guard lock(shared->mutex);
  // An arrived waiter does not prove there is a report, because a stop marks it too. The same
  // waiter and a stored report are both needed.
  if (shared->waiter != waiter || !shared->report) return std::unexpected("浏览器检测已结束，未取得本轮报告。");
  json::Object result = opened->as_object();
  result.set("report", *shared->report);
  return json::Value(std::move(result));
}

}  // namespace tarvel::checks
