// Which page build the user actually saw: the record run/desktop-ui.json of the last
// mounted page, the update-ready marker that tells the update worker the new release's
// page is up, and the one resume of the user's routes after an update.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/message_box.h"
#include "desktop/shell/backend.h"
#include "desktop/shell/bridge_commands.h"
#include "desktop/shell/build_app.h"

namespace tarvel::shell {

// The marker path rebuilt from its folder's canonical (else absolute) form and its name,
// when that folder is the update channel folder and the name is "ready-" followed by
// ASCII letters, digits and "-"; else nothing.
std::optional<std::filesystem::path> check_ready_marker_path(const std::filesystem::path& marker);

// The version confirmed ready before this process: from the update job beside a valid
// marker when it installs this release, else from run/desktop-ui.json.
std::optional<std::string> read_desktop_ui_record(const std::optional<std::filesystem::path>& marker);

// The record as it is written: pid, version, expected_ui, loaded_ui, matched, ready_version.
json::Value desktop_ui_record(std::uint32_t pid, const std::string& expected_ui, const std::optional<std::string>& loaded_ui,
                              const std::optional<std::string>& ready_version);

// What the mount report's task reaches: the application object, the launch options, the
// window to show when the resume fails (show only; true when it was shown), and the
// once-guard of the resume (the process-wide one unless a test brings its own).
struct MountContext {
  Backend& backend;
  const LaunchOptions& options;
  std::function<bool()> show_window;
  settings::MessageBoxes* boxes = nullptr;
  std::once_flag* resume_once = nullptr;
};

// The task behind ui_mounted; nothing it meets goes back to the page.
void write_ui_mounted_records(const UiMounted& report, const MountContext& context);

// The start-up action of the first start after an update, once per guard; later callers
// wait until the first has finished.
void resume_after_update(const MountContext& context);

}  // namespace tarvel::shell
