#include "desktop/api/browser/local_client_helpers.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/api/browser/location_opener.h"
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/api/state/replies.h"
#include "desktop/clients/open_locations.h"

namespace tarvel::api {

using settings::AppError;

namespace {

using Result = std::expected<json::Value, AppError>;

constexpr std::string_view kLocationGone = "该位置已不存在，请重新检测。";

Result refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }

}  // namespace

json::Value preview_local_claude(DesktopApi& api) {
  const auto& scan = api.environment().local_claude_scan;
  if (!scan) return json::Value();
  json::Value registry = scan->scan_claude_registry();
  json::Value browser = scan->read_default_browser();
  json::Value items = scan->scan_claude_browser_data(registry, browser, true);
  registry = json::Value();
  json::Value merged = scan->merge_local_claude_items(std::move(items));
  return scan->build_local_claude_report(merged);
}

Result local_claude_open(DesktopApi& api, const json::Value& payload) {
  auto id = text_view_member(payload, "id");
  auto location = id ? clients::find_open_location(*id) : std::nullopt;
  if (!location) return refused(kLocationGone);
  std::expected<void, AppError> opened;
  switch (location->kind) {
    case clients::OpenKind::file:
    case clients::OpenKind::directory: {
      // A link could point anywhere: only the item itself is shown.
      std::error_code error;
      auto status = std::filesystem::symlink_status(location->path, error);
      if (error || !std::filesystem::exists(status) || std::filesystem::is_symlink(status)) return refused(kLocationGone);
      opened = open_location(api, windows_program("explorer.exe"), "/select,\"" + location->path.string() + "\"");
      break;
    }
    case clients::OpenKind::apps_settings:
      opened = open_in_explorer(api, "ms-settings:appsfeatures");
      break;
    case clients::OpenKind::environment_variables:
      opened = open_location(api, windows_program("System32\\rundll32.exe"), "sysdm.cpl,EditEnvironmentVariables");
      break;
  }
  if (!opened) return std::unexpected(opened.error());
  return ok_reply(nullptr);
}


ActionHandlers::Result ActionHandlers::preview_local_claude(DesktopApi& api, const json::Value&) {
  return api::preview_local_claude(api);
}

}  // namespace tarvel::api
