// How each AI client is opened (its launch mode), where its web application lives, and how
// its installed programs are found on this machine.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"

namespace tarvel::clients {

// An environment variable's value; none when it is unset or empty.
std::optional<std::string> env_text(const char* name);
// HOME, else the current folder.
std::filesystem::path home_folder();

enum class ClientLaunchMode { desktop, cli, web };

std::string_view launch_mode_text(ClientLaunchMode mode);

// The settings' `client_launch_modes` entry for the client ("cli" and "web" exactly, any
// other text desktop); without a text entry the payload's boolean `open_web`; else desktop.
ClientLaunchMode client_launch_mode(const json::Value& settings, std::string_view client, const json::Value& payload);

// The root page of the client's web application; empty for an id outside the table.
std::string client_web_address(std::string_view client);

inline constexpr std::string_view kAppsFolderPrefix = "shell:AppsFolder\\";
#ifdef _WIN32
inline constexpr std::string_view kAppListFailed = "读取 Windows 应用列表失败，请重新检测。";
#else
// Linux lists the desktop's application entries (the XDG applications folders).
inline constexpr std::string_view kAppListFailed = "读取桌面应用列表失败，请重新检测。";
#endif

// One application entry of the desktop's menu: its display name and its id (the entry's
// file name).
struct StartApp {
  std::string name;
  std::string app_id;
};

// A visible application entry's name from its text; none for another type, a hidden entry
// or one without a name.
std::optional<StartApp> parse_start_app_entry(std::string_view text, std::string_view app_id);

// The folders that hold the menu's application entries, in precedence order:
// $XDG_DATA_HOME/applications, then each $XDG_DATA_DIRS folder + /applications.
std::vector<std::filesystem::path> application_folders();

// The visible application entries of those folders; an entry id seen in an earlier folder
// hides the later ones. Fails when not one folder could be listed.
std::expected<std::vector<StartApp>, std::string> list_start_apps();

// The entry file behind an application id, the first folder holding it.
std::optional<std::filesystem::path> application_entry_path(std::string_view app_id);

// Client id -> launch target ("shell:AppsFolder\" + id, or a program path), from the menu's
// entries and the known install folders.
std::map<std::string, std::string> desktop_clients_from(const std::vector<StartApp>& apps);
std::expected<json::Value, std::string> discover_desktop_clients();

// Folders holding a Claude.exe, in preference order.
std::vector<std::filesystem::path> find_claude_desktop();

// A PE console program, or an ELF file the user may execute.
bool is_console_executable(const std::filesystem::path& path);

// The local data base folder (XDG_DATA_HOME, else ~/.local/share) and the programs folder.
std::filesystem::path local_app_data_folder();
std::filesystem::path program_files_folder();

}  // namespace tarvel::clients
