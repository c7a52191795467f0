// A pipe connection's session: its run folder and at most one session core.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coreconfig/build.h"
#include "coreconfig/settings.h"
#include "service/controller.h"
#include "service/core.h"
#include "service/error.h"
#include "service/json.h"

namespace service {

// [step, whole milliseconds since the previous mark].
using phaseList = std::vector<std::pair<std::string, std::int64_t>>;

struct startPhases {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  phaseList steps;
  void mark(std::string step);
};

// A private listener through which the guard core reaches one of the session's routes.
struct upstream {
  int Port = 0;
  std::string Password;
  std::string Target;
  friend bool operator==(const upstream&, const upstream&) = default;
};

// What a guarded session hands to the guard.
struct liveRoutes {
  bool GuardDisabled = false;
  std::string Selected;
  std::map<std::string, upstream> Routes;
  std::optional<upstream> Fallback;
  friend bool operator==(const liveRoutes&, const liveRoutes&) = default;
};

struct configured {
  std::string bytes;
  std::map<std::string, upstream> privateMap;
  liveRoutes live;
};

// A core's configuration as the core reads it: a map, so members in key order.
std::string renderConfig(const tarvel::json::Object& configuration);

// Host names of nodes the system resolver should pin (no dot, or a local suffix), each to
// its first usable address, within the deadline.
std::map<std::string, std::string> resolveNodeHosts(std::chrono::steady_clock::time_point deadline,
                                                    const std::vector<tarvel::json::Object>& nodes, bool all);
// The fake-IP ranges 198.18.0.0/15 and fc00::/18.
bool inFakeRange(std::string_view address);

// Hands out a private listener's port and password.
using listenerMaker = std::function<Result<upstream>()>;

class worker {
 public:
  worker(resources res, std::string dir) : res(std::move(res)), dir(std::move(dir)) {}

  resources res;
  std::string dir;
  endpoint ep;
  processRef proc;
  std::map<std::string, upstream> privateMap;
  liveRoutes live;
  bool guarded = false;
  bool proxyWorker = false;
  std::optional<bool> exitGuard;
  std::string interfaceName;
  bool interfacePending = false;
  std::optional<startPhases> timing;  // while a start runs
  phaseList started;                  // the steps of the last start

  Result<std::uint32_t> start(const coreconfig::Settings& settings);
  Result<void> reload(const coreconfig::Settings& settings);
  Result<void> refreshInterface();
  void stop();
  // Up to 64 KiB of core.log from the offset, in standard base64.
  Result<std::string> logData(std::int64_t offset) const;
  Result<void> writeOrdinary(const tarvel::json::Object& node) const;
  Result<configured> configure(bool validateFirst, const coreconfig::Settings& settings);
  Result<void> waitListeners(const std::string& configuration) const;
  Result<void> selectInterface();
  // The guarded session's private listeners and rules, added to the configuration.
  Result<configured> privateListeners(const coreconfig::Layout& layout, tarvel::json::Object& config,
                                      const listenerMaker& maker, const coreconfig::Settings& settings) const;
  // Finds the physical default interface; physicalDefaultInterface when not set.
  std::function<Result<std::string>()> detectInterface;
  bool coreRunning() const { return running(proc); }
};

}  // namespace service
