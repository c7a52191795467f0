// Finding the browser a browser check runs headless, and the tokens that name a check's
// pages on the loopback page server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::checks {

inline constexpr std::string_view kNoCheckBrowserText = "链路浏览器检测需要安装 Chrome、Edge 或 Chromium。";

// Every browser command found along `path_env` (PATH, split at ":"), in the order
// google-chrome, chromium, chromium-browser, microsoft-edge, at most one path per name:
// the first entry holding an executable regular file of that bare name. Empty entries
// are skipped so that a stray "::" never runs a browser out of the working folder.
std::vector<std::filesystem::path> check_browser_candidates(std::optional<std::string_view> path_env);

// The first candidate that is still an executable regular file, or nothing.
std::optional<std::filesystem::path> find_check_browser_path(std::optional<std::string_view> path_env);
// The same along this process's PATH.
std::optional<std::filesystem::path> find_check_browser_path();

// 32 random bytes as base64url without padding: 43 characters of [A-Za-z0-9_-].
std::string new_page_token();

}  // namespace tarvel::checks
