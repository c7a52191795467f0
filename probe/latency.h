// Latency batches: one delay call of the core's controller per name.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/cores.h"

namespace probe {

inline constexpr std::string_view textNoResult = "本次测速未取得结果，可点击重测";
inline constexpr std::string_view textTimedOut = "测速超时，可点击重测";
inline constexpr std::size_t maxLatencyWorkers = 36;
inline constexpr auto latencyTimeout = std::chrono::milliseconds(10000);

// One measurement; the result event carries no id.
event probeDelay(const context& ctx, httpClient& client, const std::string& secret, const std::string& name,
                 const std::string& target, std::chrono::milliseconds timeout);

// Every name measured, up to 36 at a time; results are written as they finish.
void batch(const context& ctx, const std::vector<std::string>& names, const controllerAccess& access,
           std::chrono::milliseconds timeout, const std::function<void(const event&)>& write);

}  // namespace probe
