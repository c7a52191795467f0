// The local Claude scan: the environment, the default browser, the three scanners, sizes,
// the page's report, and the clean-up of chosen items.
#pragma once

#include <ctime>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "desktop/clients/local_claude_clean.h"
#include "desktop/clients/local_claude_model.h"
#include "desktop/clients/local_claude_scan.h"
#include "desktop/platform/registry_store.h"

namespace tarvel::clients {

struct DefaultBrowser {
  const BrowserDef* def = nullptr;  // none when the browser is not in the table
  std::string name;
};

struct BrowserProfile {
  std::string name;
  std::vector<LocalClaudeItem> items;
};

struct BrowserScan {
  const BrowserDef* def = nullptr;
  TraceStatus state = TraceStatus::missing;
  bool is_default = false;
  std::vector<BrowserProfile> profiles;
};

// One scan's result (the interface of the same name in local_claude_scan.h runs the steps).
struct ClaudeTraceScan {
  std::vector<BrowserScan> browsers;
  std::vector<LocalClaudeItem> desktop;
  std::vector<LocalClaudeItem> cli;
  std::optional<std::filesystem::path> records;
  std::optional<DefaultBrowser> default_browser;
};

struct DesktopScanResult {
  std::vector<LocalClaudeItem> items;
  std::vector<std::filesystem::path> data_folders;
  TraceStatus data_status = TraceStatus::missing;
};

// Where a scan looks on this machine: the process environment, the user's hive and the
// desktop entries; tests hand in their own.
struct ScanSources {
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::shared_ptr<const platform::RegistryStore> registry;
};
ScanSources machine_scan_sources();

ScanEnvironment scan_claude_registry(const ScanSources& sources);
std::optional<DefaultBrowser> read_default_browser(const ScanSources& sources);
ClaudeTraceScan scan_claude_browser_data(const ScanEnvironment& environment,
                                         const std::optional<DefaultBrowser>& default_browser, bool with_sizes);
DesktopScanResult scan_claude_desktop(const ScanEnvironment& environment);
std::vector<LocalClaudeItem> scan_claude_code(const ScanEnvironment& environment,
                                              const std::vector<std::filesystem::path>& data_folders,
                                              TraceStatus data_status);
// Readers of the user's desktop files. user-dirs.dirs: the folder of `key`, "$HOME" at its
// start replaced; a desktop entry's main-group Name=; mimeapps.list: the first default
// application for `mime`.
std::optional<std::string> user_dir_value(const std::optional<std::string>& file_text, std::string_view key,
                                          const std::optional<std::string>& home);
std::optional<std::string> desktop_entry_name(std::string_view text);
std::optional<std::string> mimeapps_default(std::string_view text, std::string_view mime);

// Reads the registry traces of the user's hive; none when a key cannot be read.
std::optional<RegistryTraces> read_registry_traces(const platform::RegistryStore& registry, bool& web_app_installed);

json::Value build_local_claude_report(const ClaudeTraceScan& scan);
void replace_open_locations_from(const ClaudeTraceScan& scan);

json::Value scan_to_json(const ClaudeTraceScan& scan);
ClaudeTraceScan scan_from_json(const json::Value& value);
json::Value default_browser_to_json(const std::optional<DefaultBrowser>& browser);
std::optional<DefaultBrowser> default_browser_from_json(const json::Value& value);

// ---- Clean-up --------------------------------------------------------------------------

// The image file names of the running processes, or why they cannot be listed.
using ProcessLister = std::function<std::expected<std::vector<std::string>, std::string>()>;

struct CleanupServices {
  ScanSources sources;
  ProcessLister processes;
  // Runs an uninstaller to its end; true for exit code 0 within the limit.
  std::function<bool(const std::filesystem::path& program, const std::vector<std::string>& arguments)> run_uninstaller;
  // Local time for the backup's and the record's names.
  std::function<std::time_t()> now;
};
CleanupServices machine_cleanup_services(ProcessLister processes);

json::Value clean_local_claude(const CleanupServices& services, const std::vector<std::string>& ids,
                               const json::Object& labels);

// One line of a .reg file; none for a type the format cannot hold.
std::optional<std::string> format_reg_value_line(std::string_view name, std::uint32_t type,
                                                 const std::vector<std::uint8_t>& data);
bool is_cleanable_registry_location(const RegistryTrace& trace);
// The command that removes an MSIX package family (built, never run on this platform).
std::vector<std::string> remove_package_command(std::string_view system_root, std::string_view family);

// The real interfaces for the api's environment.
std::shared_ptr<LocalClaudeScan> real_local_claude_scan();
std::shared_ptr<LocalClaudeCleaner> real_local_claude_cleaner(ProcessLister processes);

// ---- Platform pieces (trash, new files, ownership) -------------------------------------

enum class TrashResult { moved, missing, denied };
// Moves the path into the freedesktop trash below `data_home`, never over another file.
TrashResult move_to_trash(const std::filesystem::path& path, const std::filesystem::path& data_home,
                          std::time_t now);
// Creates `path` with `bytes`; false when it exists or cannot be written.
bool write_new_file(const std::filesystem::path& path, std::string_view bytes);
bool append_to_file(const std::filesystem::path& path, std::string_view bytes);
// Owned by this user or by root.
bool owned_by_user_or_root(const std::filesystem::path& path);

}  // namespace tarvel::clients
