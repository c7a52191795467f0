#include "desktop/clients/client_locate.h"

#include <cstdlib>
#include <system_error>

#include "common/sys/files.h"
#include "common/sys/user_folders.h"
#include "desktop/browser/chrome_location.h"
#include "desktop/browser/desktop_entry.h"
#include "desktop/clients/ai_client.h"
#include "desktop/clients/client_launch.h"

namespace tarvel::clients {

namespace fs = std::filesystem;

namespace {

// Any non-empty XDG_CONFIG_HOME counts here, a relative one too; home_folder() always
// answers, so there is always a folder.
fs::path config_home() {
  return *sys::xdg_base_folder("XDG_CONFIG_HOME", ".config", sys::RelativeValue::taken,
                               [] { return std::optional(home_folder()); });
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool user_executable_file(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  return !ec && fs::is_regular_file(status) && (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

std::optional<std::string> program_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const std::string& folder : split(env_text("PATH").value_or(""), ':')) {
    if (folder.empty() || folder.front() != '/') continue;
    fs::path candidate = fs::path(folder) / name;
    if (user_executable_file(candidate)) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> https_handler_entry(std::string_view text) {
  std::string group;
  std::optional<std::string> added;
  for (std::string line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      group = line;
      continue;
    }
    if (!line.starts_with("x-scheme-handler/https=")) continue;
    for (const std::string& id : split(std::string_view(line).substr(line.find('=') + 1), ';')) {
      if (id.empty()) continue;
      if (group == "[Default Applications]") return id;
      if (group == "[Added Associations]" && !added) added = id;
      break;
    }
  }
  return added;
}

std::optional<std::string> default_https_handler() {
  std::vector<fs::path> lists{config_home() / "mimeapps.list"};
  for (const std::string& folder : split(env_text("XDG_CONFIG_DIRS").value_or("/etc/xdg"), ':')) {
    if (!folder.empty()) lists.push_back(fs::path(folder) / "mimeapps.list");
  }
  for (const fs::path& list : lists) {
    auto list_text = sys::read_whole_file(list.string());
    if (!list_text) continue;
    auto id = https_handler_entry(*list_text);
    if (!id) continue;
    auto entry = application_entry_path(*id);
    if (!entry) return std::nullopt;
    // An unreadable entry counts as one without a program.
    std::string text = sys::read_file_limited(entry->string(), browser::kDesktopEntryLimit).value_or(std::string());
    auto start = browser::read_desktop_entry_start(text);
    if (!start || start->program.empty()) return std::nullopt;
    return program_on_path(start->program);
  }
  return std::nullopt;
}

std::optional<std::string> locate_web_browser() {
  auto chromes = browser::find_chrome_executables();
  if (!chromes.empty()) return chromes.front();
  auto handler = default_https_handler();
  std::error_code ec;
  if (handler && fs::is_regular_file(*handler, ec)) return handler;
  return std::nullopt;
}

std::vector<fs::path> cli_search_folders() {
  std::vector<fs::path> folders;
  for (const std::string& folder : split(env_text("PATH").value_or(""), ':')) {
    if (!folder.empty() && folder.front() == '/') folders.emplace_back(folder);
  }
  fs::path home = home_folder();
  folders.push_back(home / ".local" / "bin");
  folders.push_back(config_home() / "npm");
  folders.push_back(home / ".npm-global" / "bin");
  return folders;
}

std::optional<std::string> locate_cli_client(std::string_view client) {
  fs::path managed = managed_cli_path(client);
  if (is_console_executable(managed) && trusted_program_file(managed)) return managed.string();
  auto row = parse_ai_client(client);
  if (!row) return std::nullopt;
  std::string base((*row)->cli_program);
  for (const fs::path& folder : cli_search_folders()) {
    fs::path bare = folder / base;
    if (user_executable_file(bare) && trusted_program_file(bare)) return bare.string();
    fs::path exe = folder / (base + ".exe");
    if (is_console_executable(exe) && trusted_program_file(exe)) return exe.string();
    fs::path cmd = folder / (base + ".cmd");
    std::error_code ec;
    if (fs::exists(cmd, ec) && !fs::is_directory(cmd, ec) && trusted_program_file(cmd)) return cmd.string();
  }
  return std::nullopt;
}

}  // namespace tarvel::clients
