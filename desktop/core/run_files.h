// The listener ports of a core configuration and whether each is free before a start.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::core {

using settings::AppError;

// The `port` of every listener in order; a listener without a JSON integer port from 0 to
// 65535 (8080.0, -1, "8080", or not an object) fails with "KeyError: 'port'".
std::expected<std::vector<std::uint16_t>, AppError> config_listener_ports(const json::Value& config);

// Nothing when 127.0.0.1 and the port could be bound exclusively (no address reuse), else
// the system's error. The socket is closed before it returns.
std::expected<void, AppError> port_free(std::uint16_t port);

}  // namespace tarvel::core
