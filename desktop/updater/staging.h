// Staging of an update: the release of the last verified manifest built in a folder of its
// own (from local files where it can, else from the whole package) and recorded in
// staged.json, ready for the next start.
#pragma once

#include <expected>
#include <filesystem>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/updater/package_source.h"

namespace tarvel::updater {

inline constexpr std::string_view kStagedDetail = "更新已校验并暂存，可重启安装。";

// {"detail": ...} once the release is staged; the payload's `version` is the version the
// page showed.
std::expected<json::Value, settings::AppError> stage_update(const json::Value& payload);
std::expected<void, settings::AppError> apply_update_package(const json::Value& envelope, const json::Value& manifest,
                                                             const PackageSource* source);
// A rename that tries again while the system answers "permission denied" (up to 5 s).
std::expected<void, settings::AppError> rename_with_retry(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);
// The whole package unpacked into `folder` under the limits, every name checked first.
std::expected<void, settings::AppError> unpack_package(const std::filesystem::path& zip_path,
                                                       const std::filesystem::path& folder);
// 0755 for a program (an execute bit in the entry's Unix mode, or the release's program),
// 0644 otherwise: never setuid, setgid or sticky.
std::filesystem::perms unpacked_file_mode(std::string_view name, std::optional<std::uint32_t> unix_mode);

}  // namespace tarvel::updater
