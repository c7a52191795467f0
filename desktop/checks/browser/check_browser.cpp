/*
 * Looks along a PATH value for a fixed list of browser commands and gives back paths that can be
 * launched; it also makes the random page tokens. The value is split once, then each name is tried
 * in folder after folder until one holds it, so the results follow the name list first and the
 * folder order second. Picking a browser takes the first result that passes the file test a second
 * time.
 */
#include "desktop/checks/browser/check_browser.h"

#include <array>
#include <cstdlib>
#include <system_error>

#include "common/crypto/random.h"
#include "common/text/base64.h"

namespace tarvel::checks {
namespace {

constexpr std::array<std::string_view, 4> kBrowserCommands = {"google-chrome", "chromium", "chromium-browser",
                                                              "microsoft-edge"};

bool is_executable_file(const std::filesystem::path& path) {
  // The error_code form keeps a missing or unreadable folder from throwing; such a path counts as
  // no browser.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return false;
  using std::filesystem::perms;
  // One execute bit out of the three is enough. Links are followed by status, so a symlinked
  // command is judged by its target.
  return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

// The entries are views into path_env, so that text must outlive them. For "::/a:" the loop sees
// "", "", "/a" and "", and keeps just "/a".
std::vector<std::string_view> path_entries(std::string_view path_env) {
  std::vector<std::string_view> entries;
  while (true) {
    const std::size_t colon = path_env.find(':');
    // Without a further colon the npos length takes the whole rest as the last entry.
    const std::string_view entry = path_env.substr(0, colon);
    if (!entry.empty()) entries.push_back(entry);
    if (colon == std::string_view::npos) break;
    path_env.remove_prefix(colon + 1);
  }
  return entries;
}

}  // namespace

std::vector<std::filesystem::path> check_browser_candidates(std::optional<std::string_view> path_env) {
  std::vector<std::filesystem::path> candidates;
  if (!path_env) return candidates;
  const std::vector<std::string_view> entries = path_entries(*path_env);
  for (std::string_view name : kBrowserCommands) {
    for (std::string_view entry : entries) {
      std::filesystem::path candidate = std::filesystem::path(entry) / name;
      if (is_executable_file(candidate)) {
        candidates.push_back(std::move(candidate));
        break;
      }
    }
  }
  return candidates;
}

std::optional<std::filesystem::path> find_check_browser_path(std::optional<std::string_view> path_env) {
  // Examined again: a candidate may have gone between the search and the pick.
  for (std::filesystem::path& candidate : check_browser_candidates(path_env)) {
    if (is_executable_file(candidate)) return std::move(candidate);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_check_browser_path() {
  const char* path_env = std::getenv("PATH");
  if (path_env == nullptr) return std::nullopt;
  return find_check_browser_path(std::string_view(path_env));
}

std::string new_page_token() { return text::base64url_encode(crypto::random_bytes(32)); }

}  // namespace tarvel::checks
