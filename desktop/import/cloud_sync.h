// The check and the sync of a cloud device: the request, the server script sent whole as
// the remote command, the install consent bound to one server account, and the reply
// turned into a value or the stage's message.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/import/cloud_config.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

inline constexpr std::string_view kCloudCoreVersion = "v1.19.31";
inline constexpr std::string_view kCloudCorePath = "~/.local/bin/mihomo";

// The server script as it is sent: the build's release address and digests, or in test
// builds those the TARVEL_TEST_ENDPOINTS file names.
std::string cloud_server_script();

// The SHA-256 that binds an install consent to the action and the validated device.
std::string cloud_install_target(std::string_view action, const json::Value& device);

// The message the desktop shows for a stage the server answered.
std::string cloud_stage_message(const json::Value* stage);

using SshRunner = std::function<std::expected<json::Value, settings::AppError>(
    const json::Value& device, const std::string& command, const std::string& input, double timeout)>;

// `action` is "check" or "sync"; `nodes` the settings' nodes (only a sync reads them).
std::expected<json::Value, settings::AppError> sync_cloud_device(const json::Value& device, std::string_view action,
                                                                const json::Value& nodes,
                                                                const std::optional<std::string>& install_target,
                                                                const SshRunner& run, const CoreConfigRequest& request);

}  // namespace tarvel::imports
