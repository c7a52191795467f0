// The record of one of the user's own servers that leaves through a shared node, and the
// one check every entry of server data passes before it is saved, checked or synced.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

// A new object of exactly `name`, `host`, `user`, `port`, `proxy_port`, `key_file` and
// `node`, in this order, or the refusal of the first member that fails. Reads the file
// system only to test the key file.
std::expected<json::Value, settings::AppError> validate_cloud_device(const json::Value& payload);

// The integer a port member stands for, as Python's int() would read it; none when it
// stands for none.
std::optional<std::int64_t> cloud_port_value(const json::Value& value);

// True when `id` is a saved device's id: 32 lower-case hexadecimal digits, nothing more.
bool is_cloud_device_id(std::string_view id);

}  // namespace tarvel::imports

namespace tarvel::imports {

// The validated device with its `id` (the device's text id, else ""); with
// `require_saved_id`, an id that is not a saved device's is refused.
std::expected<json::Value, settings::AppError> load_saved_cloud_device(const json::Value& device,
                                                                      bool require_saved_id);

}  // namespace tarvel::imports
