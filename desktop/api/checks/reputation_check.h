// The reputation key: the user's IPQS API key, kept protected in the data folder.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

inline constexpr std::string_view kIpqsKeySaved = "IPQS API Key 已加密保存。";
inline constexpr std::string_view kIpqsKeyTooLong = "API Key 过长。";
inline constexpr std::size_t kIpqsKeyMaxChars = 512;

std::expected<json::Value, settings::AppError> save_ipqs_key(const json::Value& payload);

}  // namespace tarvel::api
