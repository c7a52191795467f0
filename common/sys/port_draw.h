// Free loopback ports for one program's configuration, drawn one by one.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <vector>

#include "common/sys/socket.h"

namespace tarvel::sys {

// Each port drawn stays bound until the draw ends, so the system never hands one out twice,
// and none is one of `besides` (ports the configuration already names, free now but bound
// only later by the program): a core whose controller port one of its own listeners took
// first could not start.
class LoopbackPortDraw {
 public:
  explicit LoopbackPortDraw(std::set<std::uint16_t> besides = {}) : besides_(std::move(besides)) {}
  std::expected<std::uint16_t, NetError> next();

 private:
  std::set<std::uint16_t> besides_;
  std::vector<Listener> held_;
};

}  // namespace tarvel::sys
