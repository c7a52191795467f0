// The scheduler thread. For now it runs one job, `tray`: the tray's refresh callback at
// start and then every second; a refresh that changed something drops the cached status
// readings and announces the change.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace tarvel::api {

class DesktopApi;

class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler() { stop(); }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the thread tarvel-scheduler, once; later calls and calls after stop do nothing.
  void start(std::shared_ptr<DesktopApi> api, std::function<bool()> tray_refresh);
  // Stops and joins the thread; the callback goes with it.
  void stop();

 private:
  struct Wake {
    std::mutex mutex;
    std::condition_variable_any changed;
  };
  std::mutex mutex_;
  bool started_ = false;
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::optional<std::jthread> thread_;
};

}  // namespace tarvel::api
