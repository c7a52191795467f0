/*
 * Checks the health of routes on request and stores a record per route. check_routes_health queues
 * requests in a shared table; the first caller becomes the worker, and callers that find it
 * running return at once and leave their requests to it. The worker loops in run_passes: it takes
 * the table as a batch, checks the routes on a few threads, stores the records and looks again
 * until nothing is left. Requests and records belong to a route generation, and a pass whose
 * generation is over stores nothing more. app_state_lock is taken before the tables' own mutexes.
 */
#include "desktop/api/checks/route_health.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "desktop/api/state/replies.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/checks/check_classification.h"
#include "desktop/checks/route_check.h"
#include "desktop/settings/route_lookup.h"

namespace tarvel::api {

using settings::AppError;

namespace {

constexpr std::string_view kCheckIncomplete = "检测未完成，请确认链路已启动。";
constexpr std::string_view kHealthCheckDone = "链路健康检测完成。";
constexpr std::size_t kRouteCheckThreads = 4;

using Batch = std::map<std::pair<std::uint64_t, std::string>, bool>;

bool is_true(const json::Value* value) { return value != nullptr && *value == json::Value(true); }

json::Value ok() { return json::Object{{"ok", true}}; }

// Puts the payload's routes into the request table; the caller holds the state lock.
void queue_requests(DesktopApi& api, const json::Value& payload, const json::Value& settings) {
  bool overview = is_true(payload.get("overview"));
  bool manual = !is_true(payload.get("scheduled"));
  const json::Value* wanted = payload.get("name");
  // A falsy name does not filter. A truthy name that is not a string does, and matches no route:
  // the number 5 queues nothing.
  bool filtered = wanted != nullptr && wanted->truthy();
  auto in_use = settings::capture_route_names(settings);
  std::uint64_t generation = api.route_generation.load();
  std::lock_guard requests(api.health_requests_mutex);
  const json::Value* routes = settings.get("routes");
  if (routes == nullptr || !routes->is_array()) return;
  for (const auto& route : routes->as_array()) {
    const json::Value* name = route.is_object() ? route.get("name") : nullptr;
    if (name == nullptr || !name->is_string()) continue;
    if (!overview && !in_use.contains(name->as_string())) continue;
    if (filtered && !(wanted->is_string() && wanted->as_string() == name->as_string())) continue;
    // Requests for one route merge, and manual sticks: a scheduled one (false) followed by a
    // manual one gives true, and a later scheduled one leaves it true.
    json::Value& slot = api.health_requests[{generation, name->as_string()}];
    slot = json::Value(slot.truthy() || manual);
  }
}

// Empties the request table into the batch of generation G; other generations are dropped.
Batch take_batch(DesktopApi& api, std::uint64_t generation) {
  Batch batch;
  std::lock_guard requests(api.health_requests_mutex);
  for (const auto& [key, manual] : api.health_requests) {
    if (key.first == generation) batch[key] = batch[key] || manual.truthy();
  }
  // Cleared under the same hold of the mutex as the copy, so a request arriving meanwhile waits
  // and stays for the next pass.
  api.health_requests.clear();
  return batch;
}

struct Job {
  std::size_t index;
  const json::Value* route;
};

// Runs the jobs on up to four threads sharing one counter; false when a check ended
// abnormally (the others then start no further job).
bool run_jobs(const checks::CheckRoute& check_route, const checks::HealthPass& pass, const std::vector<Job>& jobs) {
  // With six jobs, four threads take indexes 0 to 3 and whichever is free next takes 4, then 5; a
  // value of 6 or more ends a worker.
  std::atomic<std::size_t> counter{0};
  std::atomic<bool> abnormal{false};
  auto worker = [&] {
    for (std::size_t at = counter.fetch_add(1); at < jobs.size(); at = counter.fetch_add(1)) {
      try {
        if (!check_route) throw std::runtime_error("no route check");
        check_route(pass, jobs[at].index, *jobs[at].route);
      } catch (...) {
        // Moving the counter to the end keeps the others from taking a further job; checks already
        // under way run to their end.
        counter.store(jobs.size());
        abnormal.store(true);
        return;
      }
    }
  };
  std::vector<std::jthread> threads;
  std::size_t count = std::min(jobs.size(), kRouteCheckThreads);
  for (std::size_t i = 0; i < count; ++i) {
    auto thread = sync::spawn_named("tarvel-route-check", worker);
    if (!thread) {
      // A pass that cannot run its checks ended abnormally, like one whose check faulted.
      counter.store(jobs.size());
      abnormal.store(true);
      break;
    }
    threads.push_back(std::move(*thread));
  }
  // Destroying the jthreads joins them, so abnormal is read after the last worker has ended.
  threads.clear();
  return !abnormal.load();
}

std::expected<json::Value, AppError> run_passes(DesktopApi& api) {
  for (;;) {
    std::unique_lock state(api.app_state_lock);
    std::uint64_t generation = api.route_generation.load();
    Batch batch = take_batch(api, generation);
    // The empty table and the cleared flag are settled under one hold of the state lock. Callers
    // queue under that lock too, so a request is either seen here or finds the flag false and
    // starts a new worker.
    if (batch.empty() || api.quitting() || !health_check_precondition(api)) {
      api.health_check_running.store(false);
      state.unlock();
      api.notify_changed();
      return ok();
    }
    checks::HealthPass pass;
    pass.generation = generation;
    pass.settings = api.current_settings();
    // Released before the checks run: valid and store take this lock, possibly on the job threads,
    // while run_jobs waits for those threads.
    state.unlock();
    pass.in_use = settings::capture_route_names(*pass.settings);
    pass.endpoint = api.backend().controller_endpoint();
    pass.batch = std::move(batch);
    pass.valid = [&api, generation] {
      std::lock_guard held(api.app_state_lock);
      return health_check_valid(api, generation);
    };
    pass.store = [&api, generation](const std::string& route, json::Value record) {
      std::lock_guard held(api.app_state_lock);
      // Tested again under the lock, so a record from a generation that is over does not enter the
      // table.
      if (!health_check_valid(api, generation)) return false;
      // Classified while the run is known to be current, before the record shows.
      checks::classify_check_result("check.route", record);
      std::lock_guard table(api.route_health_mutex);
      api.route_health.set(route, std::move(record));
      return true;
    };
    pass.exit_monitor = [&api] { return api.backend().exit_monitor_state(); };

    std::vector<Job> jobs;
    if (const json::Value* routes = pass.settings->get("routes"); routes != nullptr && routes->is_array()) {
      const json::Array& list = routes->as_array();
      for (std::size_t i = 0; i < list.size(); ++i) {
        const json::Value* name = list[i].get("name");
        std::string key = name != nullptr && name->is_string() ? name->as_string() : std::string();
        // Two routes with the same name share one request, and both get a job.
        if (pass.batch.contains({generation, key})) jobs.push_back({i, &list[i]});
      }
    }
    if (!run_jobs(api.environment().check_route, pass, jobs)) {
      {
        std::lock_guard held(api.app_state_lock);
        {
          std::lock_guard requests(api.health_requests_mutex);
          // Requests queued during the failed pass go too, because this worker is about to stop.
          api.health_requests.clear();
        }
        api.health_check_running.store(false);
      }
      api.notify_changed();
      return std::unexpected(AppError::refused(std::string(kCheckIncomplete)));
    }
    std::lock_guard held(api.app_state_lock);
    // If the generation changed during the pass, the time and message stay as they were, and the
    // loop goes on to look for requests of the new one.
    if (health_check_valid(api, generation)) {
      api.last_health_check.store(api.clock());
      api.set_status_message(std::string(kHealthCheckDone));
    }
  }
}

}  // namespace

bool health_check_precondition(DesktopApi& api) {
  core::Backend& engine = api.backend();
  if (!engine.core_running()) return false;
  // The TUN adapter is up: the launch found it, and the stop clears it.
  if (engine.app_binding_active()) return true;
  // A failed query counts like an empty address: no proxy is applied.
  auto applied = engine.check_system_proxy();
  return applied && !applied->empty();
}

// Does not lock by itself; the calls in run_passes, valid and store are made with app_state_lock
// held.
bool health_check_valid(DesktopApi& api, std::uint64_t generation) {
  return api.route_generation.load() == generation && !api.quitting() && health_check_precondition(api);
}

std::expected<json::Value, AppError> check_routes_health(DesktopApi& api, const json::Value& payload) {
  {
    std::lock_guard state(api.app_state_lock);
    if (!health_check_precondition(api)) return std::unexpected(AppError::refused(std::string(kEnableSystemProxyFirst)));
    // Queued even while another worker runs; the ok returned then means accepted, not checked.
    queue_requests(api, payload, *api.current_settings());
    // Another caller is the worker: it takes these requests in its next pass.
    if (api.health_check_running.exchange(true)) return ok();
  }
  // Sent with the lock released and the running flag already set.
  api.notify_changed();
  return run_passes(api);
}

ActionHandlers::Result ActionHandlers::check_routes_health(DesktopApi& api, const json::Value& payload) {
  return api::check_routes_health(api, payload);
}

}  // namespace tarvel::api
