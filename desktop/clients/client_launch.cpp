/*
 * Decides how a client is opened and finds what to open. Discovery reads the menu's application
 * entries folder by folder, turns them into a name-to-id map and looks for each client's known
 * names there, falling back to fixed install folders for Claude and Antigravity. Folder order
 * carries meaning throughout: it decides which copy of an entry is seen and which program is
 * preferred. The file system calls made here use error codes, so a missing or unreadable folder is
 * skipped without an exception. No results are cached, so each call sees the current environment
 * and disk.
 */
#include "desktop/clients/client_launch.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <system_error>

#include "common/json/reader.h"
#include "common/sys/files.h"
#include "common/sys/outside_endpoints.h"
#include "common/sys/user_folders.h"
#include "desktop/browser/desktop_entry.h"
#include "desktop/clients/ai_client.h"
#include "desktop/settings/full_lower.h"
#include "tarvel/build_values.h"

namespace tarvel::clients {

namespace fs = std::filesystem;

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(value);
}

fs::path home_folder() {
  auto home = env_text("HOME");
  return home ? fs::path(*home) : fs::path(".");
}

namespace {

bool regular_file(const fs::path& path) {
  // With the error code overload a missing or inaccessible path simply gives false. Symbolic links
  // are followed.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}


}  // namespace

std::string_view launch_mode_text(ClientLaunchMode mode) {
  switch (mode) {
    case ClientLaunchMode::cli: return "cli";
    case ClientLaunchMode::web: return "web";
    case ClientLaunchMode::desktop: break;
  }
  // Reached for desktop, and also for a value outside the enum.
  return "desktop";
}

ClientLaunchMode client_launch_mode(const json::Value& settings, std::string_view client, const json::Value& payload) {
  const json::Value* modes = settings.get("client_launch_modes");
  const json::Value* entry = modes != nullptr && modes->is_object() ? modes->get(client) : nullptr;
  // A text entry settles the mode by itself, so "CLI" in capitals means desktop even when open_web
  // is true. An entry of another type, such as 1, is ignored and the payload decides.
  if (entry != nullptr && entry->is_string()) {
    if (entry->as_string() == "cli") return ClientLaunchMode::cli;
    if (entry->as_string() == "web") return ClientLaunchMode::web;
    return ClientLaunchMode::desktop;
  }
  if (const json::Value* open_web = payload.get("open_web"); open_web != nullptr && open_web->is_bool()) {
    return open_web->as_bool() ? ClientLaunchMode::web : ClientLaunchMode::desktop;
  }
  return ClientLaunchMode::desktop;
}

std::string client_web_address(std::string_view client) {
  // An override is taken per client: one without a text entry there still gets its built-in
  // address.
  if (auto addresses = sys::test_endpoint_value("client_web_addresses"); addresses && addresses->is_object()) {
    if (const json::Value* address = addresses->get(client); address != nullptr && address->is_string()) {
      return address->as_string();
    }
  }
  if (client == "claude") return build_values::claude_web_address;
  if (client == "chatgpt") return build_values::chatgpt_web_address;
  if (client == "antigravity") return build_values::antigravity_web_address;
  return "";
}

// Any non-empty XDG_DATA_HOME counts here, a relative one too; home_folder() always
// answers, so there is always a folder.
fs::path local_app_data_folder() {
  return *sys::xdg_base_folder("XDG_DATA_HOME", ".local/share", sys::RelativeValue::taken,
                               [] { return std::optional(home_folder()); });
}

fs::path program_files_folder() { return "/opt"; }

std::vector<fs::path> application_folders() {
  std::vector<fs::path> folders{local_app_data_folder() / "applications"};
  std::string dirs = env_text("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  std::size_t start = 0;
  // The bound is <= because start ends one past the size. For "/a::/b" (size 6) start runs 0, 3,
  // 4, 7: it takes "/a", skips the empty part at 3, takes "/b" and stops.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start) folders.push_back(fs::path(dirs.substr(start, end - start)) / "applications");
    start = end + 1;
  }
  return folders;
}

std::expected<std::vector<StartApp>, std::string> list_start_apps() {
  std::vector<StartApp> apps;
  std::set<std::string> seen;
  bool listed = false;
  for (const fs::path& folder : application_folders()) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    listed = true;
    // Directory order is unspecified, so the names are sorted first. This keeps the result
    // repeatable where desktop_clients_from lets a later entry replace an earlier one.
    std::set<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // Names gathered before a read error are still used.
      if (ec) break;
      std::string name = it->path().filename().string();
      // ".desktop" has 8 characters, so a file called just that is left out.
      if (name.size() > 8 && name.ends_with(".desktop")) names.insert(name);
    }
    for (const std::string& name : names) {
      // The id is claimed before the entry is read. A hidden or unreadable entry in the user's
      // folder therefore still masks the system's entry of the same id.
      if (!seen.insert(name).second) continue;
      // An entry that cannot be read (a folder, a FIFO, a file past the bound) is left out.
      auto text = sys::read_file_limited((folder / name).string(), browser::kDesktopEntryLimit);
      if (!text) continue;
      if (auto app = parse_start_app_entry(*text, name)) apps.push_back(std::move(*app));
    }
  }
  if (!listed) return std::unexpected(std::string(kAppListFailed));
  return apps;
}

std::optional<StartApp> parse_start_app_entry(std::string_view text, std::string_view app_id) {
  auto keys = browser::desktop_entry_keys(text);
  // A missing key reads as empty text here, so an entry without a Type is rejected too.
  if (keys["Type"] != "Application" || keys["NoDisplay"] == "true") return std::nullopt;
  auto name = keys.find("Name");
  if (name == keys.end()) return std::nullopt;
  return StartApp{name->second, std::string(app_id)};
}

std::optional<fs::path> application_entry_path(std::string_view app_id) {
  // The id is joined to a folder below, so anything that could lead out of that folder or name the
  // folder itself is refused, "../x.desktop" for example.
  if (app_id.empty() || app_id.find('/') != std::string_view::npos || app_id == "." || app_id == "..") {
    return std::nullopt;
  }
  for (const fs::path& folder : application_folders()) {
    fs::path candidate = folder / std::string(app_id);
    if (regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<fs::path> find_claude_desktop() {
  fs::path local = local_app_data_folder();
  // The order is the preference order, and desktop_clients_from takes the first folder found.
  std::vector<fs::path> candidates{local / "AnthropicClaude", local / "Programs" / "Claude",
                                   program_files_folder() / "Claude"};
  std::error_code ec;
  if (fs::is_directory(candidates[0], ec)) {
    fs::directory_iterator it(candidates[0], ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // These go behind the three fixed folders, in whatever order the directory lists them;
      // version numbers are not compared.
      if (settings::full_lowercase(it->path().filename().string()).starts_with("app-")) candidates.push_back(it->path());
    }
  }
  std::vector<fs::path> found;
  for (const fs::path& candidate : candidates) {
    if (regular_file(candidate / "Claude.exe")) found.push_back(candidate);
  }
  return found;
}

std::map<std::string, std::string> desktop_clients_from(const std::vector<StartApp>& apps) {
  std::map<std::string, std::string> by_name;
  for (const StartApp& app : apps) {
    if (is_chrome_web_app_id(app.app_id)) continue;
    // Of two names that differ only in case the later one stays. Since list_start_apps puts the
    // user's folder first, that is the system's entry.
    by_name[settings::full_lowercase(app.name)] = app.app_id;
  }
  std::map<std::string, std::string> targets;
  for (std::string_view id : {"claude", "chatgpt", "antigravity"}) {
    // Dereferenced without a check, so an id added to this list must also be known to
    // parse_ai_client.
    auto client = parse_ai_client(id);
    for (std::string_view name : (*client)->start_menu_names) {
      auto found = by_name.find(settings::full_lowercase(name));
      if (found != by_name.end()) {
        targets.emplace(std::string(id), std::string(kAppsFolderPrefix) + found->second);
        // The client's names are in order of preference, so the first one present in the menu ends
        // the search.
        break;
      }
    }
  }
  if (!targets.contains("claude")) {
    auto folders = find_claude_desktop();
    if (!folders.empty()) targets.emplace("claude", (folders.front() / "Claude.exe").string());
  }
  if (!targets.contains("antigravity")) {
    for (const fs::path& base : {local_app_data_folder() / "Programs", program_files_folder()}) {
      for (std::string_view name : {"Antigravity", "Antigravity IDE"}) {
        for (const std::string& file : {std::string(name), std::string(name) + ".exe"}) {
          // The contains test makes the first hit final without leaving three nested loops. The
          // local folder comes before the programs folder, and a directory named "Antigravity"
          // does not count.
          if (!targets.contains("antigravity") && regular_file(base / file)) {
            targets.emplace("antigravity", (base / file).string());
          }
        }
      }
    }
  }
  return targets;
}

std::expected<json::Value, std::string> discover_desktop_clients() {
  auto apps = list_start_apps();
  if (!apps) return std::unexpected(apps.error());
  json::Object map;
  for (auto& [client, target] : desktop_clients_from(*apps)) map.push_back(client, target);
  return json::Value(std::move(map));
}

bool is_console_executable(const fs::path& path) {
  // The PE header lies in the first kilobytes; one placed past this bound is no program of ours.
  constexpr std::uint64_t kHeaderReach = 1 << 20;
  // 64 bytes cover both the ELF magic and the four-byte PE header offset at 60.
  auto head = sys::read_file_head(path.string(), 64);
  if (!head || head->size() < 4) return false;
  // The literal is split because "\x7FE" would be read as one longer hex escape.
  if (head->compare(0, 4, "\x7F" "ELF") == 0) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    return !ec && fs::is_regular_file(status) && (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
  }
  auto byte = [](const std::string& bytes, std::uint64_t at) {
    // The step through unsigned char keeps bytes from 0x80 up from turning into large
    // sign-extended values.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[static_cast<std::size_t>(at)]));
  };
  auto u32 = [&byte](const std::string& bytes, std::uint64_t at) {
    return byte(bytes, at) | byte(bytes, at + 1) << 8 | byte(bytes, at + 2) << 16 | byte(bytes, at + 3) << 24;
  };
  if (head->size() < 64) return false;
  // Held in 64 bits so that adding 94 cannot wrap: in 32 bits an offset of 0xFFFFFFFF would give
  // 93 and pass the bound below.
  const std::uint64_t header = u32(*head, 60);
  // The two-byte subsystem field starts 92 bytes into the PE header: 4 for the signature, 20 for
  // the file header and 68 into the optional header.
  const std::uint64_t end = header + 94;
  if (end > kHeaderReach) return false;
  auto bytes = sys::read_file_head(path.string(), static_cast<std::size_t>(end));
  if (!bytes || bytes->size() < end) return false;
  // "PE" followed by two zero bytes, read as a little-endian number.
  if (u32(*bytes, header) != 0x00004550u) return false;
  // Subsystem 3 is a console program; a windowed one has 2.
  return (byte(*bytes, header + 92) | byte(*bytes, header + 93) << 8) == 3;
}

}  // namespace tarvel::clients
