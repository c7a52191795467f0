// Saving a cloud device together with its local route on the same node, and the filter
// that forgets one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

// Copies of the devices whose `id` differs from the request's (a missing one is null).
json::Array other_cloud_devices(const json::Value& devices, const json::Value& request);

// The quick action `save_cloud`.
std::expected<json::Value, settings::AppError> save_cloud_device(DesktopApi& api, const json::Value& payload);

settings::AppError port_pool_exhausted_error();

}  // namespace tarvel::api

namespace tarvel::api {

// The check or sync of a device over the environment's SSH runner; `nodes` is read by a sync.
std::expected<json::Value, settings::AppError> run_cloud_device(DesktopApi& api, const json::Value& device,
                                                                std::string_view action, const json::Value& nodes,
                                                                const std::optional<std::string>& install_target);

// The long task `sync_cloud`: syncs a saved device and records the outcome on it.
std::expected<json::Value, settings::AppError> sync_cloud_task(DesktopApi& api, const json::Value& payload);

// Sets `members` on the saved device `id` under the operation slot ("sync_cloud") and
// commits; a device removed meanwhile is left removed.
std::expected<void, settings::AppError> lock_cloud_device(DesktopApi& api, const json::Value& id,
                                                          const json::Object& members);

// Forgets the device with the payload's `id` and its kept status.
std::expected<json::Value, settings::AppError> delete_cloud_device(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
