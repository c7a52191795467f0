// Release version texts ("0.15.45", "0.15.45-rc.1") and the folder of the update channel.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "desktop/settings/app_error.h"

namespace tarvel::updater {

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// major.minor.patch with an optional "-" and a pre-release part of letters, digits and
// dots, which is accepted and not kept; otherwise "更新版本号无效。".
std::expected<ReleaseVersion, settings::AppError> parse_release_version(std::string_view text);

// <home>/.local/share/Tarvel/updates/commercial: release folders, job files and
// update-ready markers.
std::filesystem::path update_channel_dir();

}  // namespace tarvel::updater
