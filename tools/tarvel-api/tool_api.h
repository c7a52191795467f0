// The state object that tarvel-api's long-running commands serve: the stand-ins around it,
// its owned handlers run for real, the configuration proof through the staged probe.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "common/json/value.h"
#include "desktop/api/desktop_api.h"
#include "desktop/api/stand_ins.h"

namespace tarvel::tools {

// The staged root above this tool's folder, unless `app_dir` names another.
std::filesystem::path staged_root(const std::optional<std::filesystem::path>& app_dir);

// Over the commit stand-in, or with `real_commit` the real commit step.
std::shared_ptr<api::DesktopApi> api_with_owned_handlers(json::Value settings, std::shared_ptr<api::StandIns> stand_ins,
                                                         const std::filesystem::path& app_dir, bool real_commit);

}  // namespace tarvel::tools
