// The dialog lane's import-side tasks: the two file pickers and the template exports that
// ask for a target file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/api/state/replies.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

inline constexpr std::string_view kNodeTemplateAsset = "Tarvel-nodes-template.yaml";

// The path the user chose in the shell's save dialog for a YAML file, nothing on cancel.
std::expected<std::optional<std::filesystem::path>, settings::AppError> ask_yaml_save_path(DesktopApi& api,
                                                                                          const std::string& file_name);
TaskResult pick_file_task(DesktopApi& api, std::string_view name);
TaskResult export_template_task(DesktopApi& api, const json::Value& payload);
TaskResult download_template_task(DesktopApi& api);

}  // namespace tarvel::api
