// Importing a transfer file in steps: pick the file, preview it with the passphrase, apply
// it after the user confirmed, or cancel. A token ties the steps to one chosen file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::settings {

inline constexpr std::string_view kImportLabel = "完整配置已导入";
inline constexpr std::string_view kImportedDetail = "完整配置已导入。";
#ifdef _WIN32
inline constexpr std::string_view kImportNeedsAdmin = "新配置需要管理员权限，请先停止链路再导入。";
#else
inline constexpr std::string_view kImportNeedsAdmin = "新配置需要 Tarvel TUN 服务，请先停止链路再导入。";
#endif
inline constexpr std::string_view kImportPickAgain = "请重新选择配置文件。";
inline constexpr std::string_view kImportConfirmFirst = "请先确认替换当前配置。";
inline constexpr std::string_view kImportUnreadable = "无法读取配置文件。";
inline constexpr std::string_view kImportPreviewFirst = "请先预览完整配置。";
inline constexpr std::string_view kImportAction = "import_settings_transfer";

// The four switches that belong to the machine and never travel with a transfer.
inline constexpr std::string_view kKeptSwitches[] = {"system_guard_enabled", "app_capture", "tun_scope",
                                                     "exit_guard_enabled"};

// Makes the imported document the current configuration: the machine's switches kept, the
// valid UI preferences taken over under a new configuration_id, then committed. What the
// commit replies on success is not passed on: the refusal of capture without rights comes
// before the commit, so the commit has no elevation left to ask for.
std::expected<void, AppError> apply_imported_configuration(TransferContext& context, json::Value document);

// The refusal of `apply` on a file that was picked but not previewed.
AppError require_transfer_preview();

// The file's bytes, at most the transfer file's limit: "无法读取配置文件。" when it cannot
// be opened, the system's error when its size or its bytes cannot be read, the format's
// one error when it is larger than the limit.
std::expected<std::string, AppError> read_transfer_candidate(const std::filesystem::path& path);

// The action "import_settings_transfer": payload {step, token, passphrase, confirmed}.
std::expected<json::Value, AppError> import_settings_transfer(TransferContext& context, const json::Value& payload);

}  // namespace tarvel::settings
