// Applying a change of the routing settings to the running core without a restart: the
// ordinary node through its provider, the selected route through the group selections,
// anything else by a reload in place; then the watchers and the system proxy follow.
#pragma once

#include <expected>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::core {

using settings::AppError;

class CoreEngine;

inline constexpr std::string_view kReloadRefused = "内核未能在线应用所选出口。";
inline constexpr std::string_view kOrdinaryRefused = "内核未能切换国外默认节点。";
inline constexpr std::string_view kGuardNotReady = "切换后系统熔断未就绪。";

// Moves the core from `current` to `target`. A failure leaves the steps done so far as
// they are; the caller undoes a switch by calling it again, the documents exchanged and
// `rollback` set.
std::expected<void, AppError> switch_exit(CoreEngine& engine, const json::Value& current, const json::Value& target,
                                          bool rollback);

}  // namespace tarvel::core
