// The exit guard: one thread per guarded route checks that the route's traffic leaves from
// the expected public address, keeps the route's status, wakes the route's subscribers and
// logs and records each change.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "desktop/core/route_runtime.h"

namespace tarvel::core {

inline constexpr std::string_view kExitPending = "等待核验";
inline constexpr std::string_view kExitOk = "出口正常";
inline constexpr std::string_view kExitUnavailable = "报警：出口无法核验";
inline constexpr std::string_view kExitMismatchPrefix = "报警：出口 IP 不符 · ";

// The body of one "tarvel-exit-monitor" thread; returns once it sees the stop flag.
void run_exit_guard(const ExitTarget& target, std::shared_ptr<ExitMonitorState> state, ExitProbe probe);

// Asks for an early check of the route; ignored once the state is stopped.
void request_exit_recheck(ExitMonitorState& state, const std::string& route);

// The text as a whole read as an IPv4, else an IPv6 address; the refusal names the text.
std::expected<text::IpAddress, AppError> read_exit_address(std::string_view text);

}  // namespace tarvel::core
