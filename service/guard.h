// The system guard: one per service process, shared by every connection and the upkeep.
// While a policy is installed it keeps a guard core that owns "TarvelGuardTun" and sends
// protected programs into the guarded session's private listeners.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/controller.h"
#include "service/core.h"
#include "service/error.h"
#include "service/json.h"
#include "service/policy.h"
#include "service/wfp.h"
#include "service/worker.h"

namespace service {

inline constexpr std::string_view kGuardDevice = "TarvelGuardTun";

// Whether the interface exists and is up in this network namespace.
bool interfaceUp(std::string_view name);

// What status requests are answered from without waiting for `mu`, which a guard core start
// holds for up to a minute.
struct guardPublished {
  std::optional<policy> spec;
  bool rejected = false;
  std::string failure;
  std::string kernelError;
  std::int64_t kernelCount = 0;
  processRef proc;
  endpoint ep;
  std::map<std::string, std::string> chains;
  phaseList started;
  std::int64_t startedAt = 0;
};

class guard {
 public:
  explicit guard(resources res);

  // Over every field below.
  std::mutex mu;
  resources res;
  std::string dir;  // <root>/guard
  std::optional<policy> spec;
  bool rejected = false;
  std::unique_ptr<kernelGuard> kernel;
  std::atomic<bool> hasKernel{false};  // read without `mu` by service_policy
  std::int64_t kernelCount = 0;
  std::string kernelError;
  endpoint ep;
  processRef proc;  // the guard core
  processRef owner;
  liveRoutes live;
  std::map<std::string, std::string> chains;
  std::string failure;
  std::chrono::milliseconds retryDelay{0};
  std::chrono::steady_clock::time_point retryAt{};
  phaseList started;
  std::int64_t startedAt = 0;
  // Finds whether the guard's device is up; interfaceUp unless a test sets it.
  std::function<bool()> deviceUp;

  // The status map, from what was last published and a fresh look at the core and device.
  Value state();
  // Takes the start phases for timings, once.
  std::pair<phaseList, std::int64_t> takeStarted();
  guardPublished published();

  // All below run with `mu` held (maintain takes it itself).
  Result<void> apply(const policy& p, const liveRoutes& routes, bool dropConnections);
  Result<void> setPolicy(const std::optional<policy>& p);
  Result<void> setLive(const liveRoutes& routes, const processRef& feeder);
  Result<void> switchWorkerGuard(worker& w, const std::optional<policy>& p, const coreconfig::Settings& settings);
  Result<void> syncKernel(const std::optional<policy>& p, bool guardActive);
  void accepted();
  void maintain();
  // Stops the worker's core outside `mu`, then drops it as the guard's feeder.
  Result<void> stopWorker(worker& w);
  // Copies the fields status requests read; call with `mu` held after every change.
  void publish();

  template <typename F>
  auto locked(F&& f) {
    std::lock_guard g(mu);
    auto r = f();
    publish();
    return r;
  }

 private:
  bool coreActive();
  std::mutex statusMu_;
  guardPublished published_;
};

Result<std::shared_ptr<guard>> openGuard(const resources& res);

// The message for a guard core that did not come up, from what its log says since the
// last start banner.
Error guardStartupError(const std::string& dir, bool controllerReady, bool coreRunning);
// A duration as the summary line writes it, rounded to the millisecond: 1.234s, 350ms, 0s.
std::string durationText(std::chrono::nanoseconds d);

}  // namespace service
