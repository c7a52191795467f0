/*
 * Compares the country of the running route's exit address with the one Google assigns to Chrome
 * there, and can restart Chrome with a country override when they differ. Page action, schedule,
 * combined checks and launch all go through check_chrome_region, which lets one check run at a
 * time and stores its result with the route endpoint it belongs to. A launch accepts a stored
 * result only if it is unexpired and matches what the page sent, then checks again before touching
 * Chrome. The shortcut lock is taken before the application-state lock, and the small mutexes
 * inside that; network lookups and icon binding run without the state lock.
 */
#include "desktop/api/browser/chrome_region.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "common/sync/thread_fault.h"
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/check_helpers.h"
#include "desktop/api/browser/chrome_shortcut_state.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/browser/chrome_location.h"
#include "desktop/browser/chrome_shortcut.h"
#include "desktop/browser/desktop_launch.h"
#include "desktop/browser/session_processes.h"
#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/exit/exit_lookups.h"
#include "desktop/checks/transport/check_transport.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::api {

using settings::AppError;
using settings::RouteEndpoint;

namespace {

constexpr std::string_view kLog = "tarvel_lib::api_chrome";
constexpr std::string_view kRouteChosenChanged = "所选链路已变化，请重新检测。";
constexpr std::string_view kRouteChangedDuring = "检测期间链路已变化，请重新检测。";
constexpr std::string_view kNoGoogle = "无法通过该链路连接 Google";
constexpr std::string_view kPickAuto = "请选择是否自动检查 Chrome 地区。";
constexpr std::string_view kNeedsProxy = "请先开启 Tarvel 系统代理或 TUN，再启动 Chrome。";
constexpr std::string_view kCheckAgain = "请先重新检测当前链路的 Chrome 地区。";
constexpr std::string_view kAlreadyEqual = "两个地区已一致，可以正常打开 Chrome。";
constexpr std::string_view kExitChanged = "出口 IP、地区已变化或未能复核，请查看最新检测结果。";
constexpr std::string_view kRebindIcon = "请在「Chrome 启动图标」重新绑定有效的 Chrome 图标，然后继续修复。";
constexpr std::string_view kSessionOnExit = "当前 Chrome 已按出口地区启动。";
constexpr std::string_view kEqualOnRecheck = "复核时两个地区已一致，可以正常打开 Chrome。";
constexpr std::string_view kNoCountry = "请先检测专线的出口国家或地区。";
constexpr std::string_view kNoChrome = "未找到本机安装的 Google Chrome。";
constexpr std::string_view kChromeOpened = "检测期间 Chrome 已打开，请重新核验当前会话。";
constexpr std::string_view kChromeSurvived = "未能结束当前 Chrome 会话，地区修复已停止。";
constexpr std::string_view kStartFailed = "无法启动 Google Chrome，请检查浏览器安装。";
constexpr std::string_view kNotConfirmed = "未确认 Chrome 已应用地区参数。请完全退出 Chrome 后重试。";
// After a start, the processes are looked at every 100 ms for up to five seconds, so about fifty
// times at most.
constexpr auto kConfirmWindow = std::chrono::seconds(5);
constexpr auto kConfirmPoll = std::chrono::milliseconds(100);
constexpr double kTerminateWait = 5.0;

// A missing member and an explicit null compare equal through this. The reference points into
// `object` or to the static null, so the object must outlive it.
const json::Value& member_or_null(const json::Value& object, std::string_view key) {
  static const json::Value null;
  const json::Value* member = object.get(key);
  return member != nullptr ? *member : null;
}

std::string text_of(const json::Value* value) { return value != nullptr && value->is_string() ? value->as_string() : std::string(); }

// Marks a failed process listing as an I/O error, unlike the refusals used for conditions the user
// can put right.
AppError listing_error(const std::string& text) { return AppError{settings::ErrorCode::io_error, text}; }

// Clears the checking flag and wakes every waiter on each way out of a check.
struct CheckingFlag {
  browser::ChromeState& chrome;
  bool held = true;
  ~CheckingFlag() { release(); }
  void release() {
    // Makes release idempotent. The scheduled check releases early and the destructor runs later;
    // without the exchange, that second run could clear a flag that another check has set
    // meanwhile.
    if (!std::exchange(held, false)) return;
    {
      std::lock_guard lock(chrome.region_checking_mutex);
      chrome.region_checking = false;
    }
    // Notified after the mutex is released, so a woken waiter does not block on it at once.
    chrome.region_checking_done.notify_all();
  }
};

// The stored result while its endpoint is the running route's, through the environment's
// reader. Callers hold `app_state_lock`.
std::optional<json::Value> follow_state(DesktopApi& api) {
  const auto& reader = api.environment().chrome_follow_state;
  return reader ? reader(api) : chrome_follow_state(api);
}

// Without a reader in the environment the session counts as unknown, state 2.
browser::ChromeSession read_session(DesktopApi& api) {
  const auto& reader = api.environment().chrome_session_country;
  return reader ? reader() : browser::ChromeSession{2, ""};
}

// State 0 means running, 1 not running, and anything else leaves `running` without a value. The
// two mutexes are taken one after the other, never nested; the callers hold `app_state_lock`,
// which keeps the pair of writes together for readers under that lock.
void store_session(DesktopApi& api, std::uint8_t state, std::string country) {
  {
    std::lock_guard lock(api.chrome.running_mutex);
    if (state == 0) {
      api.chrome.running = true;
    } else if (state == 1) {
      api.chrome.running = false;
    } else {
      api.chrome.running.reset();
    }
  }
  std::lock_guard lock(api.chrome.chrome_session_reading_mutex);
  api.chrome.chrome_session_reading = browser::ChromeSession{state, std::move(country)};
}

// What keeping the Chrome icon bound came to: a failure's text, or whether an icon was
// there to keep (none when there is neither a binding nor a Chrome to bind).
struct IconStep {
  std::optional<std::string> failed;
  bool kept = false;
};

// Called with the shortcut lock held. Without a binding, the first Chrome found is bound; a
// pending refresh is then retried for old and new bindings alike. Each failure returns its text
// with `kept` left false.
IconStep keep_icon_bound(DesktopApi& api) {
  auto binding = browser::read_chrome_shortcut_binding();
  if (!binding) return {binding.error().message};
  if (!*binding) {
    std::vector<std::string> found = browser::find_chrome_executables();
    // No binding and no Chrome is not a failure: the check goes on with neither an error nor a
    // launch country.
    if (found.empty()) return {};
    if (auto bound = bind_chrome_shortcut_with_launcher(api, found.front()); !bound) return {bound.error().message};
  }
  if (auto retried = api.system_calls().retry_pending_chrome_shortcut(api, false); !retried) {
    return {retried.error().message};
  }
  return {std::nullopt, true};
}

bool icon_bound_and_unchanged(DesktopApi& api) {
  std::lock_guard lock(api.chrome.shortcut_mutex);
  const json::Value& state = api.chrome.shortcut;
  const json::Value* changed = state.get("changed");
  // Only a boolean true counts as changed; a missing or differently typed member leaves the icon
  // usable.
  return json::truthy(state.get("bound")) && !(changed != nullptr && changed->is_bool() && changed->as_bool());
}

// Runs the two lookups side by side and always returns an object with an `errors` object and a
// `chrome_country`, so the caller can read `errors` without testing for it.
json::Value lookups(const std::shared_ptr<checks::CheckTransport>& transport, std::uint16_t port) {
  const checks::ProxyEndpoint proxy{"127.0.0.1", port};
  // Three outcomes: empty if the lookup never ran or faulted, an error if it failed, otherwise the
  // country. The thread writes it through a reference, so reading it below relies on the thread
  // being over when `variations` leaves its block.
  std::optional<std::expected<std::string, checks::ProbeError>> chrome;
  json::Value result;
  {
    // A faulted lookup, or one without a thread, leaves the country unknown.
    auto variations = sync::spawn_named("tarvel-chrome-variations",
                                        [&] { chrome = checks::query_chrome_country(*transport, proxy); });
    result = checks::lookup_exit_ip(*transport, proxy);
  }
  if (!result.is_object()) result = json::Object{};
  json::Object& object = result.as_object();
  if (!object.contains("errors") || !object.find("errors")->is_object()) object.set("errors", json::Object{});
  object.set("chrome_country", "");
  if (chrome && *chrome) {
    object.set("chrome_country", **chrome);
  } else {
    // Only an error of kind Message brings its own text; other failures, and a lookup that did not
    // finish, get the general one.
    bool with_text = chrome && chrome->error().kind == checks::ProbeError::Kind::Message;
    std::string text = with_text ? chrome->error().text : std::string(kNoGoogle);
    object.find("errors")->as_object().set("chrome", std::move(text));
  }
  return result;
}

}  // namespace

// Describes the running route by its settings, the controller endpoint and the current generation.
// Callers take this twice and compare the two to notice a route change in between.
std::expected<RouteEndpoint, AppError> current_route_endpoint(DesktopApi& api) {
  auto route = require_running_route(api);
  if (!route) return std::unexpected(route.error());
  auto endpoint = settings::route_endpoint(*route, api.backend().controller_endpoint(), api.route_generation.load());
  if (!endpoint) return std::unexpected(AppError::refused(std::move(endpoint.error())));
  return std::move(*endpoint);
}

// `expected` selects the mode. With it, the check is a scheduled one: it gives up with a null
// value if another check is running, the route has changed or automatic checks are off. Without
// it, the check waits for a running one and reports a route problem as an error.
std::expected<json::Value, AppError> check_chrome_region(DesktopApi& api, const json::Value& payload,
                                                         const std::optional<RouteEndpoint>& expected) {
  // Taken before any waiting, so that a result finished during the wait can be told from an older
  // one.
  const double started = api.wall_clock();
  bool waited = false;
  {
    std::unique_lock lock(api.chrome.region_checking_mutex);
    if (api.chrome.region_checking) {
      if (expected) return json::Value();
      // The wait returns with the mutex held, so testing the flag and setting it below are one
      // step: of several waiters one goes ahead and the others wait again.
      api.chrome.region_checking_done.wait(lock, [&] { return !api.chrome.region_checking; });
      waited = true;
    }
    api.chrome.region_checking = true;
  }
  // From here on each return clears the flag. It is created after the mutex is released because
  // its destructor takes that mutex.
  CheckingFlag flag{api.chrome};

  RouteEndpoint endpoint;
  {
    std::lock_guard state(api.app_state_lock);
    auto current = current_route_endpoint(api);
    if (!current) return std::unexpected(current.error());
    endpoint = std::move(*current);
    // Tested again under the state lock, since the route or the setting may have changed between
    // the scheduling and this thread's start.
    if (expected && (!(*expected == endpoint) || !json::truthy(api.settings()->get("chrome_region_auto")))) {
      return json::Value();
    }
    // A missing or null route accepts whichever one is running; a named route must be the running
    // one.
    if (const json::Value* route = payload.get("route"); route != nullptr && !route->is_null()) {
      if (!route->is_string() || route->as_string() != endpoint.name) {
        return std::unexpected(AppError::refused(std::string(kRouteChosenChanged)));
      }
    }
    // A waiter can share the result of the check it waited for. Asked at 100, it takes a result
    // checked at 103 but looks again if the stored one is from 98.
    if (waited) {
      if (auto stored = follow_state(api)) {
        auto checked_at = number_value(stored->get("checked_at"));
        if (checked_at && !(*checked_at < started)) return std::move(*stored);
      }
    }
    {
      std::lock_guard lock(api.chrome.chrome_follow_record_mutex);
      // Marked before the lookups, so an inconclusive check also holds back the next scheduled one
      // for this endpoint.
      api.chrome.chrome_follow_record = browser::RegionCheckMark{endpoint, api.wall_clock(), api.clock()};
    }
  }
  // Only a scheduled check announces its start.
  if (expected) api.notify_changed();

  // The lookups run without the state lock, so settings and routes stay usable meanwhile; that is
  // why the route is compared again afterwards.
  json::Value result = lookups(checks::check_transport(), endpoint.port);
  json::Object& object = result.as_object();
  // The countries are compared only when there was no error, so a failed lookup is recorded as
  // inconclusive and not as a mismatch.
  if (!object.find("errors")->as_object().empty()) {
    settings::record_exception(kRegionCheckSource, "inconclusive");
  } else if (!(member_or_null(result, "exit_country") == member_or_null(result, "chrome_country"))) {
    settings::record_exception(kRegionCheckSource, "region_mismatch");
  }
  // The time belongs to the lookups, not to the storing: seconds spent on the icon count against
  // the result's life.
  const double checked_at = api.wall_clock();
  object.set("checked_at", checked_at);
  auto [session_state, session_country] = read_session(api);

  {
    // The icon step binds and refreshes the icon under the shortcut lock, which comes before
    // the state lock; the state lock is held only to read and to store, never across a bind
    // that may wait seconds for the desktop user's shortcut worker.
    std::lock_guard icon_lock(api.system_calls().chrome_shortcut_lock());
    // Call it with `app_state_lock` held, as both uses do; otherwise the route could change right
    // after the comparison.
    auto same_route = [&]() -> std::expected<void, AppError> {
      auto now = current_route_endpoint(api);
      if (!now) return std::unexpected(now.error());
      if (!(*now == endpoint)) return std::unexpected(AppError::refused(std::string(kRouteChangedDuring)));
      return {};
    };
    bool opted_out = false;
    {
      std::lock_guard state(api.app_state_lock);
      if (auto same = same_route(); !same) return std::unexpected(same.error());
      const json::Value* opt_out = api.settings()->get("chrome_shortcut_opt_out");
      // Only a stored boolean true opts out.
      opted_out = opt_out != nullptr && opt_out->is_bool() && opt_out->as_bool();
    }
    std::string ip = text_of(object.find("ip"));
    std::string exit_country = text_of(object.find("exit_country"));
    // The icon is left alone unless the exit has a public address and a valid country code and the
    // user has not opted out.
    if (checks::check_public_ip_value(ip) && checks::check_country_code_value(std::string_view(exit_country)) &&
        !opted_out) {
      IconStep icon = keep_icon_bound(api);
      // An icon failure does not fail the check. It travels as `follow_error` beside the
      // countries, and no `launch_country` is set.
      if (icon.failed) {
        object.set("follow_error", std::move(*icon.failed));
      } else if (icon.kept && icon_bound_and_unchanged(api)) {
        object.set("launch_country", member_or_null(result, "exit_country"));
      }
    }
    std::lock_guard state(api.app_state_lock);
    // The route may have changed while the icon was bound.
    if (auto same = same_route(); !same) return std::unexpected(same.error());
    // The country is copied here and moved into the result on the next line, so these two must
    // keep their order.
    store_session(api, session_state, session_country);
    object.set("session_country", std::move(session_country));
    object.set("route", endpoint.name);
    object.set("generation", json::Value::u64(endpoint.generation));
    // launch_chrome_region refuses the result from this moment on.
    object.set("expires_at", checked_at + kRegionResultSeconds);
    {
      std::lock_guard lock(api.chrome.follow_mutex);
      // Stores a copy of the finished result with its endpoint, so it can be matched against the
      // running route later. All members have to be set before this point.
      api.chrome.follow = browser::ChromeFollowState{endpoint, result};
    }
  }
  if (expected) {
    // The flag clears before the page hears of the result.
    flag.release();
    api.notify_changed();
  }
  return result;
}

// Nobody waits for an answer here, so a refusal goes to the debug log; a skipped check returns
// null and logs nothing.
void scheduled_chrome_region_check(DesktopApi& api, const RouteEndpoint& expected) {
  auto checked = check_chrome_region(api, json::Value(), expected);
  if (!checked) log::write(log::Level::Debug, kLog, fmt::format("Chrome 地区检测：{}", checked.error().message));
}

void start_scheduled_chrome_region_check(DesktopApi& api) {
  // Decided and marked under the application-state lock, so that a check or a switch of
  // automatic checks taken under it meanwhile is seen; the thread starts after it.
  std::optional<RouteEndpoint> endpoint;
  {
    std::lock_guard state(api.app_state_lock);
    if (!json::truthy(api.settings()->get("chrome_region_auto"))) return;
    {
      std::lock_guard lock(api.chrome.region_checking_mutex);
      if (api.chrome.region_checking) return;
    }
    auto current = current_route_endpoint(api);
    // With no usable running route there is nothing to check, and the schedule passes over it
    // silently.
    if (!current) return;
    endpoint = std::move(*current);
    // Aged on the monotonic clock: a step of the wall clock neither holds nor hastens the recheck.
    double now = api.clock();
    std::lock_guard lock(api.chrome.chrome_follow_record_mutex);
    const auto& record = api.chrome.chrome_follow_record;
    // Only a recent mark for the same endpoint holds the check back; after a route change the next
    // call may start one at once.
    if (record && record->target == *endpoint && now - record->marked_at < kScheduledRegionSeconds) return;
    // Marked before the thread exists, so another call arriving in the meantime does not start a
    // second check.
    api.chrome.chrome_follow_record = browser::RegionCheckMark{*endpoint, api.wall_clock(), now};
  }
  const auto& body = api.environment().scheduled_chrome_region_check;
  if (!body) return;
  // The thread is detached, so it owns all it uses: a shared reference that keeps the state object
  // alive, and copies of the endpoint and the function.
  bool started = sync::spawn_detached_named("tarvel-chrome-region", [api = api.self(), endpoint = *endpoint, body] {
    body(*api, endpoint);
  });
  if (!started) log::warning("tarvel_lib::api_chrome", fmt::format("无法启动 Chrome 地区检测：{}", sync::last_spawn_error()));
}

// Runs as an unscheduled check, so it waits for one in progress. The route's name goes along, so a
// route switched since the combined checks began is refused. An error is reduced to its text for
// the report.
json::Value chrome_region_check_task(const ReportContext& context, DesktopApi& api, const json::Value& route) {
  json::Value payload = json::Object{{"route", member_or_null(route, "name")}};
  auto checked = check_chrome_region(api, payload, std::nullopt);
  CheckOutcome outcome = checked ? CheckOutcome(std::move(*checked)) : CheckOutcome(std::unexpected(checked.error().message));
  return run_check_reported(context, "region", std::move(outcome));
}

// Collects the override countries of all Chrome processes in a set, so repeats count once. US and
// US give state 0 with US; US and JP give state 0 with an empty country, as no single one holds.
// No country from any process gives state 1, and a failed listing state 2.
browser::ChromeSession chrome_session_country() {
  std::set<std::string> countries;
  for (const std::string& executable : browser::find_chrome_executables()) {
    auto pids = browser::find_session_processes(executable);
    if (!pids) return {2, ""};
    for (std::uint32_t pid : *pids) {
      if (auto country = browser::process_override_country(pid)) countries.insert(std::move(*country));
    }
  }
  if (countries.empty()) return {1, ""};
  return {0, countries.size() == 1 ? *countries.begin() : std::string()};
}

// Ends the running sessions if allowed, starts Chrome with the override and succeeds only once a
// process shows the country. With `allow_close` false, the first running session found refuses the
// call before anything is terminated.
std::expected<void, AppError> relaunch_chrome_with_region(const std::string& country, bool allow_close) {
  const std::string code = browser::parse_country_code(country);
  if (code.empty()) return std::unexpected(AppError::refused(std::string(kNoCountry)));
  const std::vector<std::string> executables = browser::find_chrome_executables();
  if (executables.empty()) return std::unexpected(AppError::refused(std::string(kNoChrome)));
  bool ended = false;
  for (const std::string& executable : executables) {
    auto pids = browser::find_session_processes(executable);
    if (!pids) return std::unexpected(listing_error(pids.error()));
    for (std::uint32_t pid : *pids) {
      // A process whose command line cannot be read is passed over, neither ended nor counted as a
      // session.
      if (!browser::process_command_line_args(pid)) continue;
      if (!allow_close) return std::unexpected(AppError::refused(std::string(kChromeOpened)));
      browser::terminate_process(pid, kTerminateWait);
      // The list is read afresh because ending a process may fail; a pid still listed stops the
      // repair before a second start.
      auto again = browser::find_session_processes(executable);
      if (!again) return std::unexpected(listing_error(again.error()));
      if (std::find(again->begin(), again->end(), pid) != again->end()) {
        return std::unexpected(AppError::refused(std::string(kChromeSurvived)));
      }
      ended = true;
    }
  }
  std::string lower = code;
  // Setting bit 0x20 lowers an ASCII letter: 'U' (0x55) becomes 'u' (0x75), so US becomes us.
  // `code` keeps its spelling for the confirmation below.
  for (char& c : lower) c = static_cast<char>(c | 0x20);
  std::vector<std::string> args{fmt::format("--variations-override-country={}", lower)};
  // Tabs are asked back only if a session was ended here; a Chrome that was closed starts in its
  // usual way.
  if (ended) args.emplace_back("--restore-last-session");
  const std::string& program = executables.front();
  // A child started directly would inherit administrator rights, so an elevated process has the
  // desktop user start Chrome.
  if (browser::is_user_an_admin()) {
    if (auto started = browser::shell_execute_as_desktop_user(program, args, std::nullopt); !started) {
      return std::unexpected(started.error());
    }
  } else {
    // A program path without a folder part falls back to the current directory.
    std::filesystem::path folder = std::filesystem::path(program).parent_path();
    if (!browser::start_program(program, args, folder.empty() ? std::string(".") : folder.string())) {
      return std::unexpected(AppError::refused(std::string(kStartFailed)));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kConfirmWindow;
  // The processes are read before the deadline is tested, so there is at least one look. One
  // process with the wanted country is enough.
  while (true) {
    auto pids = browser::find_session_processes(program);
    if (!pids) return std::unexpected(listing_error(pids.error()));
    for (std::uint32_t pid : *pids) {
      if (browser::process_override_country(pid) == code) return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kConfirmPoll);
  }
  return std::unexpected(AppError::refused(std::string(kNotConfirmed)));
}

ActionHandlers::Result ActionHandlers::check_chrome_region(DesktopApi& api, const json::Value& payload) {
  // The qualifier is needed: inside the class the plain name finds this member, which takes no
  // third argument.
  return api::check_chrome_region(api, payload, std::nullopt);
}

// Accepts only a real boolean and edits a copy of the settings, so a failed commit leaves the
// current ones as they were.
ActionHandlers::Result ActionHandlers::set_chrome_region_auto(DesktopApi& api, const json::Value& payload) {
  const json::Value* enabled = payload.get("enabled");
  if (enabled == nullptr || !enabled->is_bool()) return std::unexpected(AppError::refused(std::string(kPickAuto)));
  json::Value edited = *api.settings();
  if (!edited.is_object()) return std::unexpected(AppError::refused(std::string(kPickAuto)));
  edited.as_object().set("chrome_region_auto", enabled->as_bool());
  if (auto committed = api.commit_settings(std::move(edited), false, true); !committed) {
    return std::unexpected(committed.error());
  }
  if (enabled->as_bool()) {
    std::lock_guard state(api.app_state_lock);
    std::lock_guard lock(api.chrome.chrome_follow_record_mutex);
    // Turning the automatic check on drops the last mark, so the next scheduled start is not held
    // back by an earlier check. This follows the commit, so a failed one changes nothing.
    api.chrome.chrome_follow_record.reset();
  }
  return json::Value();
}

// Starts Chrome on the exit's country in four stages: traffic must be routed, the stored result
// must be the one the page showed, a new check must confirm the exit, and only then is Chrome
// restarted. If the new check finds nothing left to repair, it answers with a detail text and
// leaves Chrome alone.
ActionHandlers::Result ActionHandlers::launch_chrome_region(DesktopApi& api, const json::Value& payload) {
  core::Backend& backend = api.backend();
  bool routed = false;
  if (backend.core_running()) {
    // Full capture is enough by itself; otherwise the system proxy must be found applied, with a
    // non-empty answer. A failed query counts as not routed.
    if (backend.captures_all()) {
      routed = true;
    } else if (auto applied = backend.check_system_proxy(); applied && !applied->empty()) {
      routed = true;
    }
  }
  if (!routed) return std::unexpected(AppError::refused(std::string(kNeedsProxy)));

  std::optional<json::Value> follow;
  std::string stored_session;
  {
    // Both values are read under one hold of the state lock, so the result and the session reading
    // belong together. The lock must be gone before the new check below, which takes the shortcut
    // lock first.
    std::lock_guard state(api.app_state_lock);
    follow = follow_state(api);
    std::lock_guard lock(api.chrome.chrome_session_reading_mutex);
    stored_session = api.chrome.chrome_session_reading.country;
  }
  auto refuse = [](std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); };
  if (!follow || !follow->is_object()) return refuse(kCheckAgain);
  const json::Value& state = *follow;
  auto expires_at = number_value(state.get("expires_at"));
  bool valid = expires_at && *expires_at > api.wall_clock() && json::truthy(state.get("ip")) &&
               json::truthy(state.get("exit_country"));
  // The page sends back what it showed. If it showed generation 7 and the stored result has 8, the
  // user has to check again.
  for (std::string_view key : {"ip", "route", "generation"}) {
    valid = valid && member_or_null(state, key) == member_or_null(payload, key);
  }
  valid = valid && member_or_null(state, "exit_country") == member_or_null(payload, "country");
  if (!valid) return refuse(kCheckAgain);

  const json::Value& exit_country = member_or_null(state, "exit_country");
  std::string session = stored_session;
  // The separately kept reading comes first, as a launch updates it without touching the stored
  // result.
  if (session.empty()) session = text_of(state.get("session_country"));
  // An unknown session country does not count as a difference.
  bool session_differs = !session.empty() && !(json::Value(session) == exit_country);
  // Equal countries alone do not end the launch: with exit and Chrome at US but a session started
  // for JP, the repair still goes on.
  if (exit_country == member_or_null(state, "chrome_country") && !session_differs) return refuse(kAlreadyEqual);

  auto rechecked = api::check_chrome_region(api, json::Object{{"route", member_or_null(state, "route")}}, std::nullopt);
  if (!rechecked) return std::unexpected(rechecked.error());
  const json::Value& fresh = *rechecked;
  // Address and exit country must be unchanged; Chrome's own country may have moved and is handled
  // below.
  if (!(member_or_null(fresh, "ip") == member_or_null(state, "ip")) ||
      !(member_or_null(fresh, "exit_country") == exit_country)) {
    return refuse(kExitChanged);
  }
  // For a lasting repair the icon must be bound and unchanged before Chrome is restarted.
  if (json::truthy(payload.get("persist"))) {
    if (auto retried = api.system_calls().retry_pending_chrome_shortcut(api, true); !retried) {
      return std::unexpected(retried.error());
    }
    std::lock_guard lock(api.chrome.shortcut_mutex);
    const json::Value& icon = api.chrome.shortcut;
    if (!json::truthy(icon.get("bound")) || json::truthy(icon.get("changed"))) {
      const json::Value* detail = icon.get("detail");
      // The detail is a view into state guarded by the lock; `refuse` copies it into the error
      // before the lock is released.
      return refuse(detail != nullptr && detail->is_string() ? std::string_view(detail->as_string()) : kRebindIcon);
    }
  }
  // The running session already has the exit's country, so a restart would only interrupt it.
  if (member_or_null(fresh, "session_country") == member_or_null(fresh, "exit_country")) {
    return json::Value(json::Object{{"detail", std::string(kSessionOnExit)}});
  }
  if (member_or_null(fresh, "exit_country") == member_or_null(fresh, "chrome_country") && !session_differs) {
    return json::Value(json::Object{{"detail", std::string(kEqualOnRecheck)}});
  }
  std::string country = text_of(fresh.get("exit_country"));
  // In this mode Chrome is never closed, and the route is compared once more right before the
  // start: the generation must match the new result and the running route.
  if (json::truthy(payload.get("only_if_closed"))) {
    const json::Value& generation = member_or_null(payload, "generation");
    if (!(member_or_null(fresh, "generation") == generation)) return refuse(kRouteChangedDuring);
    auto now = current_route_endpoint(api);
    if (!now) return std::unexpected(now.error());
    // The type is tested first, so `as_u64` is reached only for an unsigned value.
    if (!generation.is_u64() || generation.as_u64() != now->generation) return refuse(kRouteChangedDuring);
    if (auto relaunched = relaunch_chrome_with_region(country, false); !relaunched) {
      return std::unexpected(relaunched.error());
    }
  } else if (auto relaunched = relaunch_chrome_with_region(country, true); !relaunched) {
    return std::unexpected(relaunched.error());
  }
  {
    // The relaunch has already seen a process with this country, so the session is stored as
    // running without another reading.
    std::lock_guard lock(api.app_state_lock);
    store_session(api, 0, country);
  }
  return json::Value(json::Object{{"detail", fmt::format("已按出口地区 {} 启动 Chrome。", country)}});
}

}  // namespace tarvel::api
