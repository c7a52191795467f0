// Settings of older versions, kept with plain secrets in `data` beside the executable,
// moved into the data folder on the first start that finds no settings.json there.
#pragma once

#include <filesystem>

#include "desktop/settings/message_box.h"

namespace tarvel::settings {

inline constexpr std::string_view kShellLog = "tarvel_lib::shell";
inline constexpr std::string_view kEngineLog = "tarvel.engine";
inline constexpr std::string_view kMigrationCheckFailed = "迁移旧版设置时校验失败，旧文件未改动。";

std::filesystem::path legacy_settings_path();

struct LegacyMigration {
  enum class Outcome { nothing, moved, failed };
  Outcome outcome = Outcome::nothing;
  std::filesystem::path legacy_path;  // when moved
};

// Saves the legacy document (secrets protected, version 3) and reads it back to compare;
// the legacy file is never changed. A failure has been shown to the user.
LegacyMigration migrate_legacy_settings(MessageBoxes& boxes);

// Asks whether to delete the unencrypted legacy copy, and deletes it on Yes.
void offer_legacy_copy_removal(const std::filesystem::path& legacy, MessageBoxes& boxes);

}  // namespace tarvel::settings
