// What both kinds of core the service runs share: the service's folders and catalog, and a
// started core process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "coreconfig/rules.h"
#include "service/error.h"

namespace service {

struct resources {
  std::string core;    // <service folder>/core/mihomo
  std::string assets;  // <service folder>/assets
  std::string root;    // <service folder>/sessions
  std::shared_ptr<const coreconfig::Catalog> domains;
};

// The folders beside the executable.
resources resourcesFor(const std::string& serviceFolder, coreconfig::Catalog catalog);

// One started core. `running` is true until the child has exited and been reaped.
class process {
 public:
  virtual ~process() = default;
  virtual std::uint32_t pid() const = 0;
  virtual bool running() const = 0;
  // Kills the core (its whole process group) and waits until it has been reaped.
  virtual void stop() = 0;
};

using processRef = std::shared_ptr<process>;

inline bool running(const processRef& p) { return p && p->running(); }

}  // namespace service

namespace service {

// `<folder>/<name>.log` for a core's output: appended (and first moved to
// `<name>.prev.log` once past 1 MiB) or truncated; owner-only. An open descriptor.
Result<int> openCoreLog(const std::string& folder, const std::string& name, bool appendMode);

// The core's configuration test (-t) under 15 s, its output into the log.
Result<void> validate(const resources& res, const std::string& folder, const std::string& name,
                      const std::string& configuration);
// The offline self-check's configuration test: like `validate`, with what the core printed
// in the error ("内核配置自检失败：%s (%w)").
Result<void> selfTest(const resources& res, const std::string& folder, const std::string& configuration);
// Starts a core in the folder with its output in the log; appended logs get a banner.
Result<processRef> launch(const resources& res, const std::string& folder, const std::string& name,
                          const std::string& configuration, bool appendMode);

// The rule-set files every configuration may name, copied into a run folder when missing.
Result<void> copyProviders(const resources& res, const std::string& folder);
// Replace by rename through a temporary ".tarvel-*" file in the target's folder.
Result<void> atomicFile(const std::string& path, std::string_view bytes);

// The capabilities a core keeps: network administration, raw sockets, low ports.
inline constexpr std::uint64_t kCoreCapabilities = (1ULL << 10) | (1ULL << 12) | (1ULL << 13);

}  // namespace service
