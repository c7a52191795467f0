// The core configuration of a settings document, as the probe helper builds it.
#pragma once

#include <expected>

#include "common/json/value.h"
#include "desktop/core/config_client.h"

namespace tarvel::core {

// The routing part of the document that the configuration builder reads, each route with
// its candidate chains as `combos`. Never fails.
json::Value core_config_settings(const json::Value& settings);

// What the TUN service receives as "settings": the routing part, with every node that no
// route names reduced to {"server", "port"}.
json::Value build_service_settings(const json::Value& settings);

// The `config` of the probe's `build` answer for the document. `diagnostic` is set by the
// route check and the chain test.
std::expected<json::Value, AppError> generate_core_config(const json::Value& settings, bool diagnostic);
std::expected<json::Value, AppError> generate_core_config(ConfigClient& client, const json::Value& settings,
                                                          bool diagnostic);

}  // namespace tarvel::core
