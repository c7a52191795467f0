#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/json/value.h"
#include "desktop/api/desktop_api.h"
#include "desktop/api/stand_ins.h"

namespace tarvel::tools {

// tarvel-api drive [--app-dir DIR] [--stand-ins FILE] [--calls FILE]
int drive_main(std::span<const std::string_view> args);

// The staged root above this tool's folder, unless `app_dir` names another.
std::filesystem::path staged_root(const std::optional<std::filesystem::path>& app_dir);

// A state object over the stand-ins whose owned handlers run for real, with the
// configuration proof through the probe below `app_dir`, on the commit stand-in or the
// real commit step.
std::shared_ptr<api::DesktopApi> api_with_owned_handlers(json::Value settings, std::shared_ptr<api::StandIns> stand_ins,
                                                         const std::filesystem::path& app_dir, bool real_commit);

}  // namespace tarvel::tools
