/*
 * Looks up AI clients in a constant three-row table and tells browser web-app ids from program
 * ids. parse_ai_client hands out a pointer into that table, which stays valid for the whole run
 * and is not the caller's to free. The web-app test works on the id's text alone.
 */
#include "desktop/clients/ai_client.h"

#include <array>
#include <initializer_list>
#include <string>

#include "desktop/settings/data_dir.h"

namespace tarvel::clients {

namespace {

constexpr std::array<std::string_view, 2> kClaudeNames{"Claude", "Claude Desktop"};
constexpr std::array<std::string_view, 1> kChatGptNames{"ChatGPT"};
constexpr std::array<std::string_view, 3> kAntigravityNames{"Antigravity", "Google Antigravity", "Antigravity IDE"};

// managed_cli_path picks rows by position, so reordering them here changes which executable an id
// gets.
constexpr std::array<AiClient, 3> kClients{{
    {"claude", "Claude", "claude", kClaudeNames, "claude", "Claude Code", "clients/claude.exe"},
    {"chatgpt", "ChatGPT", "gpt", kChatGptNames, "codex", "Codex CLI", "clients/codex-0.173.0/codex.exe"},
    {"antigravity", "Antigravity", "google", kAntigravityNames, "agy", "Antigravity CLI", "clients/agy.exe"},
}};

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::expected<const AiClient*, settings::AppError> parse_ai_client(std::string_view id) {
  for (const AiClient& client : kClients) {
    if (client.id == id) return &client;
  }
  return std::unexpected(settings::AppError::refused(std::string(kUnsupportedClient)));
}

bool is_chrome_web_app_id(std::string_view app_id) {
  std::string lower(app_id);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // An empty id counts as a web app. The prefixes below keep their trailing separator, so
  // "chrome.app.1" matches while "chromeapp.desktop" does not.
  if (lower.empty() || lower.find("_crx_") != std::string::npos) return true;
  // The browsers' own Linux web-app entries are named chrome-<app>-<profile>.desktop and so on.
  return starts_with_any(lower, {"chrome.", "msedge.", "chromium.", "brave.", "http:", "https:", "chrome-", "msedge-",
                                 "brave-"});
}

std::filesystem::path managed_cli_path(std::string_view client_id) {
  const AiClient& row = client_id == "claude" ? kClients[0] : client_id == "chatgpt" ? kClients[1] : kClients[2];
  // The row's path must stay relative, since appending an absolute one would discard the data
  // folder.
  return settings::data_dir() / std::filesystem::path(std::string(row.managed_cli_path));
}

}  // namespace tarvel::clients
