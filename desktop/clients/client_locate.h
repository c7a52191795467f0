// Finding the program a launch mode opens: the browser for the web mode and the
// command-line client for the cli mode.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::clients {

// The first Chrome found, else the program of the desktop's default https handler when
// that file exists.
std::optional<std::string> locate_web_browser();

// The https handler's entry id a mimeapps.list text names: its default, else its first
// added association.
std::optional<std::string> https_handler_entry(std::string_view text);

// The https handler's program named by the first mimeapps.list that names one.
std::optional<std::string> default_https_handler();

// The folders searched for a command-line client, in order: absolute PATH entries,
// ~/.local/bin, $XDG_CONFIG_HOME/npm and ~/.npm-global/bin.
std::vector<std::filesystem::path> cli_search_folders();

// The managed client when it is a console program, else the first of `base`, `base.exe`,
// `base.cmd` in the search folders that qualifies and that no other user can have planted.
std::optional<std::string> locate_cli_client(std::string_view client);

// After links: owned by this user or root, and not writable by group or others.
bool trusted_program_file(const std::filesystem::path& path);

}  // namespace tarvel::clients
