// The state a browser leak check shares between the task that opens it, the page server's
// threads, the headless browser run and the early lookups; and the operations that open,
// restart, replace and wait for a check.
//
// Lock order: `BrowserCheckShared::mutex` first, then either a check's `token_mutex` or a
// report waiter's `mutex`; `accept_mutex` and the report stamp's lock are taken alone. No
// lock is held across network work, process starts, waits or joins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/json/value.h"
#include "desktop/checks/leak/leak_probes.h"
#include "desktop/checks/transport/check_transport.h"
#include "desktop/settings/app_error.h"

namespace tarvel::checks {

inline constexpr std::string_view kBrowserChecksTarget = "tarvel_lib::browser_checks";
// The leak page template is a few kilobytes; the bound keeps a damaged install from
// filling the memory.
inline constexpr std::size_t kLeakPageTemplateLimit = 4 * 1024 * 1024;

// One cycle's signal that its report (or its failure) has arrived. The flag only goes from
// clear to set. It also counts the headless runs of the cycle still alive, so the quit can
// wait until they have ended their browser and removed its profile.
class ReportWaiter {
 public:
  bool arrived();
  void set_arrived();
  // Until the flag is set or `until` passes; the flag.
  bool wait_until(std::chrono::steady_clock::time_point until);
  void run_started();
  void run_ended();
  // Until no run is alive or `until` passes; whether none is.
  bool wait_runs_ended(std::chrono::steady_clock::time_point until);

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool arrived_ = false;
  int runs_ = 0;
};

// (message, timed out): publishes the cycle's error report.
using FailureCallback = std::function<void(const std::string& message, bool timed_out)>;

// Where a browser check touches the world outside the application; called from many
// threads at once.
class BrowserCheckEnv {
 public:
  virtual ~BrowserCheckEnv() = default;
  // Starts the headless run on a detached thread; the missing browser is the error.
  virtual std::expected<void, settings::AppError> find_check_browser(const std::string& page_url,
                                                                     std::uint16_t route_port,
                                                                     std::shared_ptr<ReportWaiter> waiter,
                                                                     std::shared_ptr<const FailureCallback> failure);
  virtual EarlyLookups run_browser_checks(const std::optional<ProxyEndpoint>& proxy, const std::string& expected,
                                          bool look_up_real_network);
  virtual std::expected<json::Value, ProbeError> run_leak_probes(const std::optional<ProxyEndpoint>& proxy,
                                                                 const std::string& expected, const json::Value& report,
                                                                 const std::string& dns_id, LeakProbeInputs inputs);
  virtual std::expected<json::Value, ProbeError> start_dns_leak_test_via_route(const std::optional<ProxyEndpoint>& proxy);
  virtual std::expected<json::Array, ProbeError> fetch_dns_leak_results_via_route(const std::optional<ProxyEndpoint>& proxy,
                                                                                  const std::string& test_id);
};

// The answers of up to two runs of `body`: the second starts when the first is slow (1.8 s)
// or gives nothing usable; the first good value wins.
std::expected<json::Value, ProbeError> hedged_call(std::function<std::expected<json::Value, ProbeError>()> body,
                                                   std::chrono::milliseconds hedge = std::chrono::milliseconds(1800));

// The environment the desktop application uses: the real browser, the real network.
std::shared_ptr<BrowserCheckEnv> default_browser_check_env();

struct BrowserCheckRun;

struct BrowserCheckShared {
  explicit BrowserCheckShared(std::shared_ptr<BrowserCheckEnv> environment);
  const std::shared_ptr<BrowserCheckEnv> env;
  std::mutex mutex;
  std::optional<json::Value> report;
  std::optional<json::Object> opening;
  std::shared_ptr<BrowserCheckRun> current;
  std::shared_ptr<ReportWaiter> waiter;
};

struct DnsResultCache {
  std::string test_id;
  json::Array records;
};

struct BrowserCheckRun {
  std::string viewer_token;
  std::string check_page;
  std::string viewer_page;
  std::string expected;
  std::string via;
  std::optional<ProxyEndpoint> route_proxy;
  std::shared_ptr<BrowserCheckShared> shared;
  std::shared_ptr<const std::function<void()>> report_callback;

  std::mutex token_mutex;
  std::string page_token;
  std::optional<DnsResultCache> dns_cache;
  std::shared_ptr<const EarlyLookups> early_lookups;

  std::mutex accept_mutex;
  std::optional<std::jthread> accept_thread;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  // Connections being served right now; the page server keeps it bounded.
  std::atomic<int> connections{0};
};

// {"opened_at", "expected", "via"} or the error report; the caller holds the shared lock.
json::Object merge_opening_record(const BrowserCheckShared& shared, const json::Value& value);
void record_browser_report_exceptions(const json::Value& report);
void report_cycle_failure(const std::shared_ptr<BrowserCheckShared>& shared, const std::shared_ptr<ReportWaiter>& waiter,
                          const std::shared_ptr<const std::function<void()>>& report_callback, const std::string& message,
                          bool timed_out);

// The viewer's answer under the shared lock.
json::Value browser_report_or_waiting(BrowserCheckShared& shared);

// Starts a new cycle unless the check was replaced or its cycle still runs.
void restart_browser_check(const std::shared_ptr<BrowserCheckRun>& check);

// Ends the current check: its waiter is woken, its accept loop ended and joined. The
// waiter taken out, so that the caller may wait for the cycle's run.
std::shared_ptr<ReportWaiter> stop_previous_browser_check(BrowserCheckShared& shared);

// The quit's step: the current check is ended, then at most `seconds` are waited for its
// cycle's headless run to end its browser and remove its profile.
void stop_browser_check_for_quit(BrowserCheckShared& shared, double seconds);

// The route a check runs on.
struct BrowserCheckRoute {
  std::uint16_t port = 0;
  std::string name;
  std::string expected;  // empty: looked up through the route
};

// The task's neighbours outside the checks.
class BrowserCheckNeighbours {
 public:
  virtual ~BrowserCheckNeighbours() = default;
  virtual std::expected<BrowserCheckRoute, settings::AppError> resolve_route(const json::Value& payload) = 0;
  virtual std::uint64_t route_generation() = 0;
  // A callable holding only a weak reference to the change notifier.
  virtual std::function<void()> change_notifier() = 0;
  virtual std::expected<void, settings::AppError> shell_open(const std::string& url) = 0;
  virtual std::expected<json::Value, std::string> lookup_exit_geo(std::uint16_t port) = 0;
};

struct BrowserCheckState;

// The check page template filled in its check (false) or viewer (true) mode.
std::string fill_check_page(const std::string& page_template, const std::string& expected, const std::string& via,
                            bool viewer);

// Opens a check on the state's shared state; the stamp is none while it opens.
std::expected<json::Value, settings::AppError> run_browser_check(BrowserCheckState& state,
                                                                 BrowserCheckNeighbours& neighbours,
                                                                 const json::Value& payload);

// run_browser_check, then the wait for its cycle's report: the result with `report`, or the
// failure text.
std::expected<json::Value, std::string> await_browser_report(BrowserCheckState& state,
                                                             BrowserCheckNeighbours& neighbours,
                                                             const json::Value& payload);

}  // namespace tarvel::checks
