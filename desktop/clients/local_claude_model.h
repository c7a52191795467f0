// What the Claude clients and the Claude web site left on this machine: the items of the
// local Claude scan, the probes that fill them, and the environment a scan reads once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/clients/open_locations.h"

namespace tarvel::clients {

inline constexpr std::string_view kLocalClaudeLog = "tarvel_lib::checks::local_claude";

// Ordered so that merging keeps the larger: "found" beats "unknown", which beats "missing".
enum class TraceStatus { missing, unknown, found };
std::string_view status_text(TraceStatus status);
std::optional<TraceStatus> parse_status(std::string_view text);
inline TraceStatus merge_status(TraceStatus a, TraceStatus b) { return a < b ? b : a; }

struct ItemPath {
  std::filesystem::path path;
  bool directory = false;
};

struct UninstallAction {
  enum class Kind { RemovePackage, RunUninstaller };
  Kind kind = Kind::RemovePackage;
  std::string family;                  // RemovePackage
  std::filesystem::path program;       // RunUninstaller
  std::vector<std::string> arguments;  // RunUninstaller
};

// Relative to the current user's hive: the whole key with its subkeys and values, or one
// named value of it.
struct RegistryTrace {
  enum class Kind { WholeKey, Value };
  std::string key;
  std::optional<std::string> name;  // Value only
  Kind kind() const { return name ? Kind::Value : Kind::WholeKey; }
  friend bool operator==(const RegistryTrace&, const RegistryTrace&) = default;
};

struct LocalClaudeItem {
  std::string id;
  std::vector<ItemPath> paths;
  std::vector<UninstallAction> uninstall_actions;
  std::vector<RegistryTrace> registry_traces;
  std::optional<std::string> detail;
  std::optional<OpenLocation> open;
  std::optional<std::uint64_t> size;
  std::optional<bool> partial;
  std::string field;
  TraceStatus status = TraceStatus::missing;
  std::vector<std::string> processes;
  std::string owner;
  bool clearable = true;
  bool optional = false;
  bool opt_in = false;

  void merge(TraceStatus other) { status = merge_status(status, other); }
  // The page may offer it: found, clearable and something to act on.
  bool clear() const;
};

struct RegistryTraces {
  std::vector<RegistryTrace> claude_keys;
  std::vector<RegistryTrace> uninstall_keys;
  std::vector<RegistryTrace> environment_values;
  std::vector<std::string> package_families;
};

// Each folder is present only when it is absolute, has no "." or ".." part and every part
// of it is a real folder reached without a link.
struct ScanEnvironment {
  std::optional<std::filesystem::path> local_app_data;
  std::optional<std::filesystem::path> app_data;
  std::optional<std::filesystem::path> user_profile;
  std::optional<std::filesystem::path> program_files;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> desktop;
  std::optional<std::filesystem::path> downloads;
  // Where browsers keep their caches on this platform.
  std::optional<std::filesystem::path> cache_home;
  // The folder the trash lies in ($XDG_DATA_HOME, else ~/.local/share): absolute and
  // without "." or "..", but it need not exist yet, since the trash is made when needed.
  std::optional<std::filesystem::path> trash_home;
  std::optional<std::vector<std::string>> start_app_ids;
  std::optional<RegistryTraces> registry;
  bool web_app_installed = false;
};

enum class BrowserBase { local_app_data, app_data, user_profile };

struct BrowserDef {
  std::string_view key;
  std::string_view name;
  std::string_view data_folder;
  std::span<const std::string_view> processes;
  BrowserBase base = BrowserBase::local_app_data;
  bool firefox = false;
};

std::span<const BrowserDef> browser_table();
// The row with exactly this key; any other key is a programming fault.
const BrowserDef& known_browser_name(std::string_view key);
const BrowserDef* find_browser(std::string_view key);

// ---- Probes --------------------------------------------------------------------------

// Walks `relative` ("/"-separated) from `base` without following a link: a link, an
// unreadable part or an odd component gives "unknown".
TraceStatus path_status(const std::optional<std::filesystem::path>& base, std::string_view relative,
                        bool expect_directory);
// The kind of a path read without following a link: not_found when it does not exist,
// none when it cannot be read.
std::optional<std::filesystem::file_type> lstat_type(const std::filesystem::path& path);
std::filesystem::path join_relative(const std::filesystem::path& base, std::string_view relative);

void add_found_path(LocalClaudeItem& item, const std::filesystem::path& path, bool directory);
void add_path(LocalClaudeItem& item, const std::optional<std::filesystem::path>& base, std::string_view relative,
              bool directory);
void add_registry_traces(LocalClaudeItem& item, const std::vector<RegistryTrace>* traces);

struct FolderEntry {
  std::string name;
  bool directory = false;
  bool file = false;
};

// A folder's entries in the order the file system gives them. Only entries whose name
// passes `wanted` have their kind read; such an entry that is a link or cannot be read is
// left out and makes the listing incomplete.
struct FolderListing {
  std::vector<FolderEntry> entries;
  bool failed = false;      // could not be opened or read to its end
  bool over_limit = false;  // stopped at the entry past the limit
  bool incomplete = false;
  // "unknown" when failed, over the limit or incomplete, else by whether an entry matched.
  TraceStatus report(bool matched) const;
};
FolderListing list_folder(const std::filesystem::path& folder, std::size_t limit,
                          const std::function<bool(std::string_view)>& wanted);

// Total bytes under the item's paths, links neither followed nor counted.
void measure_item_size(LocalClaudeItem& item);

// ---- Small helpers -------------------------------------------------------------------

// True when an element equals the text byte for byte.
bool contains_str(std::span<const std::string> list, std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// ---- JSON forms ------------------------------------------------------------------------

// The whole item, read back by item_from_json; the page's form is report_item_json.
json::Value item_to_json(const LocalClaudeItem& item);
std::optional<LocalClaudeItem> item_from_json(const json::Value& value);
json::Value report_item_json(const LocalClaudeItem& item);
json::Value trace_to_json(const RegistryTrace& trace);
std::optional<RegistryTrace> trace_from_json(const json::Value& value);
json::Value environment_to_json(const ScanEnvironment& environment);
ScanEnvironment environment_from_json(const json::Value& value);

}  // namespace tarvel::clients
