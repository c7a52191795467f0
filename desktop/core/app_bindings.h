// Whether a bound program's captured connections pass its route: among the open TCP
// connections the TUN adapter took from the program, those whose chains hold the route's
// outlet and those that do not.
#pragma once

#include <cstddef>
#include <expected>

#include "common/json/value.h"
#include "desktop/core/backend.h"

namespace tarvel::core {

class CoreEngine;

// The counts for the binding at `position` of the document's "bindings", over the core's
// connection list (the guard core's for a core the service runs with the system guard).
std::expected<AppBindingCounts, AppError> check_app_bindings(CoreEngine& engine, const json::Value& settings,
                                                             std::size_t position);

// The counting alone, over a connection list already read.
std::expected<AppBindingCounts, AppError> count_binding_connections(const json::Value& settings, std::size_t position,
                                                                    const json::Array& connections);

}  // namespace tarvel::core
