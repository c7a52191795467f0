// The probe's body: the command loop over standard input and output.
#pragma once

#include <functional>
#include <ostream>

#include "coreconfig/rules.h"
#include "probe/configure.h"
#include "probe/context.h"
#include "probe/cores.h"
#include "probe/reader.h"

namespace probe {

// What the loop runs; tests put stand-ins in place.
struct runOptions {
  builder build = coreconfig::Build;
  std::function<coreconfig::Result<coreconfig::Catalog>()> loadCatalog = coreconfig::LoadCatalog;
  std::function<std::expected<std::shared_ptr<core>, coreError>(const context&, const json::Object*, const command&)>
      startCore = probe::startCore;
  std::function<std::expected<usableCore, coreError>(const context&, std::shared_ptr<core>,
                                                     std::chrono::steady_clock::time_point, const command&)>
      usable = probe::usable;
  std::function<void(const context&, writer&, std::shared_ptr<core>, command)> latency = latencyTask;
  std::function<void(const context&, writer&, command)> exits = exitTask;
  std::function<void(const context&, writer&, listenerList&, command)> listen = listenTask;
};

// Reads commands until the input ends, `quit` arrives, the context ends or a read fails;
// then ends every task and core and returns.
void run(const context& signals, input& in, std::ostream& out, const runOptions& options = {});

}  // namespace probe
