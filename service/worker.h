// A pipe connection's session: its run folder and at most one session core.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "coreconfig/settings.h"
#include "service/core.h"
#include "service/error.h"

namespace service {

// [step, whole milliseconds since the previous mark].
using phaseList = std::vector<std::pair<std::string, std::int64_t>>;

struct startPhases {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  phaseList steps;
  void mark(std::string step);
};

class worker {
 public:
  worker(resources res, std::string dir) : res(std::move(res)), dir(std::move(dir)) {}

  resources res;
  std::string dir;
  processRef proc;
  bool guarded = false;
  bool proxyWorker = false;
  phaseList started;  // the steps of the last start

  Result<std::uint32_t> start(const coreconfig::Settings& settings);
  Result<void> reload(const coreconfig::Settings& settings);
  Result<void> refreshInterface();
  void stop();
  // Up to 64 KiB of core.log from the offset, in standard base64.
  Result<std::string> logData(std::int64_t offset) const;
  bool coreRunning() const { return running(proc); }
};

}  // namespace service
