// Switching to the staged release, or back to the previous one, through the update worker.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/settings/app_error.h"

namespace tarvel::updater {

inline constexpr std::string_view kNoReleaseToSwitch = "没有可切换的发行版本。";
inline constexpr std::string_view kStagedVersionChanged = "暂存版本已变化，请重新检查更新。";
inline constexpr std::string_view kStagedPathInvalid = "暂存路径无效。";
inline constexpr std::string_view kStagedFilesChanged = "暂存文件校验失败，请重新下载更新。";

// Fills the buffer with fresh random bytes, or says why it could not.
using RandomSource = std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>;
// The system's cryptographic generator.
std::expected<void, std::string> system_random(std::span<std::uint8_t> out);

// 32 lower-case hexadecimal digits of 16 drawn bytes, high half of each byte first. A
// failing source stops the program: nothing has been written yet at that point.
std::string draw_job_id(const RandomSource& random);

// Checks the target (the staged release, or the other recorded one for a rollback) and
// writes the update job for it; the job file's path. `program` is the running program,
// found when not given.
std::expected<std::filesystem::path, settings::AppError> write_update_job(
    bool rollback, const std::optional<std::string>& version, const std::optional<std::filesystem::path>& program,
    const RandomSource& random = system_random);

// Starts `program --update-worker <job>` detached: a process group of its own, streams on
// /dev/null, not tied to this process and not waited for.
std::expected<void, settings::AppError> start_update_worker(const std::filesystem::path& program,
                                                            const std::filesystem::path& job);

// Writes the job and starts the worker, which takes over once this process has ended.
std::expected<void, settings::AppError> launch_update_worker(bool rollback, const std::optional<std::string>& version);

}  // namespace tarvel::updater
