// Saving a cloud device together with its local route on the same node, and the filter
// that forgets one.
#pragma once

#include <expected>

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
