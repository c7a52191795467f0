// The exit guard's probe: the exit address seen through a route's local port, found with
// the current node-test environment, and the one call that gives it to an engine.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "common/text/ip_address.h"
#include "desktop/core/engine.h"
#include "desktop/settings/app_error.h"

namespace tarvel::checks {

std::expected<text::IpAddress, settings::AppError> probe_route_exit(std::uint16_t port, std::string_view expected);

// From now on the engine's exit guards probe with probe_route_exit.
void install_exit_probe(core::CoreEngine& engine);

}  // namespace tarvel::checks
