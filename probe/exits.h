// Exit rounds: a core with one listener per proxy, proven to route through a canary
// listener, then HTTPS lookups of each proxy's public address. Also the readiness checks
// the single-node listener shares.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "probe/cores.h"

namespace probe {

// Whether a mixed listener carries a tunnel to the controller, tried until the limit.
bool waitRouting(const context& ctx, const std::string& listener, const std::string& controller,
                 std::chrono::milliseconds limit);
bool tunnelReady(const std::string& listener, const std::string& controller);
// Whether a loopback port accepts connections, tried until the limit.
bool waitListener(const context& ctx, const std::string& address, std::chrono::milliseconds limit);

struct exitLookup {
  std::vector<std::string> hosts;
  std::chrono::milliseconds timeout{5000};
  std::chrono::milliseconds ready{5000};

  // The public address seen through the listener, or empty.
  std::string sample(const context& ctx, const std::string& listener) const;
  void round(const context& ctx, const std::function<void(const event&)>& write, const std::vector<std::string>& names,
             const std::vector<std::string>& listeners) const;
};

inline constexpr std::size_t maxExitWorkers = 16;
inline constexpr std::size_t echoBodyLimit = 128;

std::expected<void, std::string> exitRound(const context& ctx, const exitLookup& lookup,
                                           const std::function<void(const event&)>& write, const command& cmd);

}  // namespace probe
