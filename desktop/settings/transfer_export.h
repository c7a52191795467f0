// Exporting the whole configuration into a passphrase-protected transfer file.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/settings_document.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::settings {

inline constexpr std::string_view kPassphraseTooShort = "密码至少需要 8 个字符。";
inline constexpr std::string_view kPassphraseMismatch = "两次输入的密码不一致。";
inline constexpr std::string_view kExportedDetail = "完整配置已导出。";
inline constexpr std::string_view kExportFileName = "Tarvel-完整配置.json";
inline constexpr std::size_t kMinPassphraseChars = 8;

// Seals the record's payload text and puts the file at the path whole, or leaves the path
// as it was.
std::expected<void, AppError> export_settings_transfer(const std::filesystem::path& path, const Settings& record,
                                                       std::string_view passphrase);

// The action "export_settings_transfer": payload {passphrase, confirmation}; replies
// {"detail": ...}, or {"cancelled": true} when the save dialog is cancelled.
std::expected<json::Value, AppError> export_settings_transfer_action(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::settings
