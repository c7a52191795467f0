// The small core configuration a cloud server runs (one loopback listener, the shared
// node as the only proxy, one rule through it) and the fingerprint that tells whether a
// server holds what the current settings would give it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

// One request of the core-config client: the operation, its settings and the extras.
using CoreConfigRequest = std::function<std::expected<json::Value, settings::AppError>(
    std::string_view op, const json::Value& settings, const json::Object& extras)>;

// `nodes` is the settings' `nodes` member or null; `device` a cloud device record. The
// "node_dns" request is made only when the shared node carries resolvers.
std::expected<std::string, settings::AppError> build_cloud_node_config(const json::Value& nodes,
                                                                      const json::Value& device,
                                                                      const CoreConfigRequest& request);

// 64 lower-case hexadecimal digits over the SSH address and the configuration text.
std::expected<std::string, settings::AppError> cloud_device_fingerprint(const json::Value& nodes,
                                                                       const json::Value& device,
                                                                       const CoreConfigRequest& request);

}  // namespace tarvel::imports
