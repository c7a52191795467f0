// The system guard: one per service process, shared by every connection and the upkeep.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/core.h"
#include "service/error.h"
#include "service/json.h"
#include "service/worker.h"

namespace service {

class guard {
 public:
  explicit guard(resources res);

  // Over every field below.
  std::mutex mu;
  resources res;
  std::string dir;  // <root>/guard
  std::optional<Value> spec;  // the installed policy
  processRef proc;            // the guard core
  std::string failure;
  bool rejected = false;
  std::atomic<bool> hasKernel{false};  // read without `mu` by service_policy
  std::int64_t kernelCount = 0;
  std::string kernelError;
  phaseList started;
  std::int64_t startedAt = 0;

  // The status map; call with `mu` held.
  Value state();
  // The 1 s upkeep; takes `mu` itself.
  void maintain();
  // Stops the worker's core (outside `mu`) and drops it as the guard's feeder.
  Result<void> stopWorker(worker& w);
  // Installs (or with none removes) the policy; call with `mu` held.
  Result<void> setPolicy(const std::optional<Value>& policy);
  // Runs f under `mu`.
  template <typename F>
  auto locked(F&& f) {
    std::lock_guard g(mu);
    return f();
  }
};

Result<std::shared_ptr<guard>> openGuard(const resources& res);

}  // namespace service
