// What both kinds of core the service runs share: the service's folders and catalog, and a
// started core process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "coreconfig/rules.h"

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
