#include "desktop/clients/ai_client.h"

#include <array>
#include <string>

namespace tarvel::clients {

namespace {

constexpr std::array<std::string_view, 2> kClaudeNames{"Claude", "Claude Desktop"};
constexpr std::array<std::string_view, 1> kChatGptNames{"ChatGPT"};
constexpr std::array<std::string_view, 3> kAntigravityNames{"Antigravity", "Google Antigravity", "Antigravity IDE"};

constexpr std::array<AiClient, 3> kClients{{
    {"claude", "Claude", "claude", kClaudeNames, "claude", "Claude Code", "clients/claude.exe"},
    {"chatgpt", "ChatGPT", "gpt", kChatGptNames, "codex", "Codex CLI", "clients/codex-0.173.0/codex.exe"},
    {"antigravity", "Antigravity", "google", kAntigravityNames, "agy", "Antigravity CLI", "clients/agy.exe"},
}};

}  // namespace

std::expected<const AiClient*, settings::AppError> parse_ai_client(std::string_view id) {
  for (const AiClient& client : kClients) {
    if (client.id == id) return &client;
  }
  return std::unexpected(settings::AppError::refused(std::string(kUnsupportedClient)));
}

}  // namespace tarvel::clients
