/*
 * Calls the tray refresh on a background thread, pausing a second between rounds, until stopped.
 * The thread shares ownership of the api and the wake state, while mutex_ guards only started_ and
 * thread_.
 */
#include "desktop/api/scheduler.h"

#include <chrono>
#include <exception>

#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "desktop/api/desktop_api.h"
#include "desktop/api/operation_slot.h"

namespace tarvel::api {

namespace {

// Exceptions end here, so a failed refresh is logged and the next round still runs; one that
// escaped the thread function would terminate the process.
void run_tray_job(DesktopApi& api, const std::function<bool()>& refresh) {
  try {
    if (refresh && refresh()) invalidate_status_cache(api);
  } catch (const std::exception& e) {
    log::error("tarvel.desktop", std::string("定时任务 tray 出错：") + e.what());
  } catch (...) {
    log::error("tarvel.desktop", "定时任务 tray 出错");
  }
}

}  // namespace

void Scheduler::start(std::shared_ptr<DesktopApi> api, std::function<bool()> tray_refresh) {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  thread_ = sync::spawn_named(
      "tarvel-scheduler", [api = std::move(api), refresh = std::move(tray_refresh), wake = wake_](std::stop_token stop) mutable {
        while (!stop.stop_requested()) {
          run_tray_job(*api, refresh);
          std::unique_lock held(wake->mutex);
          // The predicate is constantly false, so only the timeout or a stop request, which the
          // token turns into a wake-up, ends the wait.
          wake->changed.wait_for(held, stop, std::chrono::seconds(1), [] { return false; });
        }
        refresh = nullptr;
      });
  if (!thread_) log::error("tarvel.desktop", "无法启动定时任务线程");
}

void Scheduler::stop() {
  std::optional<std::jthread> thread;
  {
    std::lock_guard lock(mutex_);
    started_ = true;  // nothing starts after the stop
    // Taken out under the lock but joined outside it; a second stop finds no thread.
    thread.swap(thread_);
  }
  if (thread) {
    thread->request_stop();
    thread->join();
  }
}

}  // namespace tarvel::api
