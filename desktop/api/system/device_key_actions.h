// Forgetting a cloud device, refreshing the guard status, storing the reputation key.
#pragma once

#include <expected>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

inline constexpr std::string_view kIpqsKeySaved = "IPQS API Key 已加密保存。";
inline constexpr std::string_view kIpqsKeyTooLong = "API Key 过长。";
inline constexpr std::size_t kIpqsKeyMaxChars = 512;

std::expected<json::Value, settings::AppError> delete_cloud_device(DesktopApi& api, const json::Value& payload);
std::expected<json::Value, settings::AppError> report_guard_status(DesktopApi& api);
std::expected<json::Value, settings::AppError> save_ipqs_key(const json::Value& payload);

}  // namespace tarvel::api
