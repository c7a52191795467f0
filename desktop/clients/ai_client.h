// The three AI clients the application knows, one fixed row each.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "desktop/settings/app_error.h"

namespace tarvel::clients {

struct AiClient {
  std::string_view id;
  std::string_view display_name;
  // The smart-routing rule category the client's traffic belongs to.
  std::string_view category;
  // Start-menu names of the desktop program, in order of preference.
  std::span<const std::string_view> start_menu_names;
  std::string_view cli_program;
  std::string_view cli_display_name;
  // Below the data folder, with '/' between parts.
  std::string_view managed_cli_path;
};

inline constexpr std::string_view kUnsupportedClient = "不支持的客户端。";

// The row whose id is exactly `id` (byte for byte); other ids are refused.
std::expected<const AiClient*, settings::AppError> parse_ai_client(std::string_view id);

// A Start-menu application id that belongs to a browser's installed web app rather than to
// a program of its own. On Linux the id is the desktop entry's file name.
bool is_chrome_web_app_id(std::string_view app_id);

// The command-line client the installer puts in the data folder for `client_id`; any id
// other than claude and chatgpt names the Antigravity one.
std::filesystem::path managed_cli_path(std::string_view client_id);

}  // namespace tarvel::clients
