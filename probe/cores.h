// Test cores and the tasks that run on them: the latency core of init, the core of each
// exits task and the core of each listen command.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "probe/context.h"
#include "probe/http_client.h"
#include "probe/protocol.h"

namespace probe {

// Why a core failed; `rejected` marks a core that refused its configuration.
struct coreError {
  std::string message;
  bool rejected = false;
};
coreError errCoreRejected();
coreError errCoreNotStarted();

// How to reach a core's controller.
struct controllerAccess {
  std::shared_ptr<httpClient> client;
  std::string base;     // "http://" and the controller address
  std::string address;  // the controller address, host and port
  std::string secret;
  std::string target;   // the latency target
};

class core {
 public:
  virtual ~core() = default;
  virtual bool exited() const = 0;
  // Ends the core; safe to call more than once.
  virtual void close() = 0;
  virtual controllerAccess controller() const { return {}; }
};

// n distinct ports that were free on 127.0.0.1 at the moment of the call, none of them
// one of `besides`.
std::expected<std::vector<std::uint16_t>, coreError> freePorts(std::size_t n,
                                                               const std::set<std::uint16_t>& besides = {});

// Starts a core for a whole configuration (which it changes) and waits until its
// controller answers.
std::expected<std::shared_ptr<core>, coreError> launchCore(const context& ctx, json::Object config,
                                                           const command& cmd);

inline constexpr auto coreFreshFor = std::chrono::seconds(600);


// A new test core from the command, with members of `overrides` copied over the base.
std::expected<std::shared_ptr<core>, coreError> startCore(const context& ctx, const json::Object* overrides,
                                                          const command& cmd);

// The core to test with: the current one while it lives and is young enough, else a
// fresh one from the last init.
struct usableCore {
  std::shared_ptr<core> current;
  std::chrono::steady_clock::time_point startedAt;
};
std::expected<usableCore, coreError> usable(const context& ctx, std::shared_ptr<core> current,
                                            std::chrono::steady_clock::time_point startedAt, const command& lastInit);
// The same, judged at the given time.
std::expected<usableCore, coreError> usableAt(const context& ctx, std::shared_ptr<core> current,
                                              std::chrono::steady_clock::time_point startedAt, const command& lastInit,
                                              std::chrono::steady_clock::time_point now);

// Cores of listen commands, closed when the probe ends.
struct listenerList {
  std::mutex mutex;
  std::vector<std::shared_ptr<core>> cores;
};

// Task bodies. Each writes its own events; latency and exit tasks write `done` last.
void latencyTask(const context& ctx, writer& out, std::shared_ptr<core> testCore, command cmd);
void exitTask(const context& ctx, writer& out, command cmd);
void listenTask(const context& ctx, writer& out, listenerList& listeners, command cmd);

}  // namespace probe
