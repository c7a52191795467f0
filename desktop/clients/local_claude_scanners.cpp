// The three scanners: the Claude web site in browser profiles, the desktop client, and
// Claude Code with its editor extensions.
#include <fmt/format.h>

#include <array>
#include <system_error>

#include "desktop/clients/ai_client.h"
#include "common/sys/files.h"
#include "desktop/clients/local_claude_traces.h"
#include "desktop/platform/utf16.h"

namespace tarvel::clients {

namespace fs = std::filesystem;

namespace {

// Turns a ScanEnvironment into lists of LocalClaudeItem, one item per kind of trace.
// scan_claude_browser_data drives it all: it scans the chosen browsers, then the desktop client,
// and passes the data folders found there on to the Claude Code scanner. An item starts as
// missing, and probes add paths to it and merge in their status, where found beats unknown and
// unknown beats missing. Unknown therefore means that a place could not be checked, and it must
// not be treated as absent. Sizes are measured last, and only on request.
constexpr std::string_view kClaudeSite = "claude.ai";
constexpr std::array<std::string_view, 2> kExtensionIds{"fcoeoabgfenejglbffodgkkbkcdhcgfn", "dngcpimnedloihjnnfngkgjoidhnaolf"};
// Steps 7 and 12 of the desktop scan look for this family even when no Start-menu id names it,
// which is how the remains of a removed package are noticed.
constexpr std::string_view kClaudeFamily = "Claude_pzs8sxrjxfjjc";
constexpr std::size_t kBrowserListLimit = 256;
constexpr std::size_t kListLimit = 4096;
constexpr std::size_t kShortListLimit = 256;
// 1 << 20 is 1,048,576 bytes. A larger shortcut counts as unreadable and is not offered.
constexpr std::uintmax_t kShortcutLimit = 1 << 20;

// The status stays at its default, missing, so that later merges can only raise it. Items are
// returned with that status too, which gives the report a row for traces that were not found.
LocalClaudeItem new_item(std::string id, std::string_view field, std::vector<std::string> processes, std::string owner,
                         bool clearable, bool optional, bool opt_in) {
  LocalClaudeItem item;
  item.id = std::move(id);
  item.field = std::string(field);
  item.processes = std::move(processes);
  item.owner = std::move(owner);
  item.clearable = clearable;
  item.optional = optional;
  item.opt_in = opt_in;
  return item;
}

// For example, key "chrome", profile "Profile 1" and field "history" give "b:chrome:Profile
// 1:history". The profile is part of the id because every profile has the same fields and the
// open-location table is keyed by id.
std::string browser_item_id(std::string_view key, std::string_view profile, std::string_view field) {
  std::string id = "b:";
  id.append(key).append(":").append(profile).append(":").append(field);
  return id;
}

bool is_profile_name(std::string_view name) {
  if (name == "Default") return true;
  // The size check refuses the bare prefix, which is eight characters long with its space.
  // "Profile 12" passes; "Profile 1a" and "profile 1" do not.
  if (!name.starts_with("Profile ") || name.size() == 8) return false;
  for (char c : name.substr(8)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Returns a reference into the environment, so the result must not outlive it.
const std::optional<fs::path>& browser_base(const ScanEnvironment& environment, const BrowserDef& row) {
  switch (row.base) {
    case BrowserBase::app_data: return environment.app_data;
    case BrowserBase::user_profile: return environment.user_profile;
    case BrowserBase::local_app_data: break;
  }
  return environment.local_app_data;
}

// Yields a fixed set of items for one profile, found or not: five for a Chromium browser, four for
// Firefox, which has no extension item. Paths are relative to the profile folder, except for the
// caches kept under cache_home.
std::vector<LocalClaudeItem> browser_items(const ScanEnvironment& environment, const BrowserDef& row,
                                           const fs::path& profile_folder, const std::string& profile) {
  std::vector<std::string> processes(row.processes.begin(), row.processes.end());
  auto item = [&](std::string_view field, bool clearable = true) {
    return new_item(browser_item_id(row.key, profile, field), field, processes, std::string(row.name), clearable, false, false);
  };
  std::optional<fs::path> base = profile_folder;
  std::vector<LocalClaudeItem> items;
  std::string site(kClaudeSite);
  if (!row.firefox) {
    LocalClaudeItem site_item = item("site");
    // With the site filled in, the first path is "IndexedDB/https_claude.ai_0.indexeddb.leveldb".
    // Chromium keeps large values in the .blob folder beside the .leveldb one, so both belong to
    // the same item.
    add_path(site_item, base, fmt::format("IndexedDB/https_{}_0.indexeddb.leveldb", site), true);
    add_path(site_item, base, fmt::format("IndexedDB/https_{}_0.indexeddb.blob", site), true);
    items.push_back(std::move(site_item));
    LocalClaudeItem extension = item("extension");
    for (std::string_view ext : kExtensionIds) {
      std::string id(ext);
      add_path(extension, base, fmt::format("Extensions/{}", id), true);
      add_path(extension, base, fmt::format("Local Extension Settings/{}", id), true);
      add_path(extension, base, fmt::format("Sync Extension Settings/{}", id), true);
      add_path(extension, base, fmt::format("IndexedDB/chrome-extension_{}_0.indexeddb.leveldb", id), true);
      add_path(extension, base, fmt::format("IndexedDB/chrome-extension_{}_0.indexeddb.blob", id), true);
    }
    items.push_back(std::move(extension));
    LocalClaudeItem cache = item("cache");
    add_path(cache, base, "Cache", true);
    add_path(cache, base, "Code Cache", true);
    // The browsers whose profiles live under the configuration folder keep their HTTP
    // cache in the cache folder, under the same names.
    if (row.base == BrowserBase::app_data) {
      add_path(cache, environment.cache_home, fmt::format("{}/{}/Cache", row.data_folder, profile), true);
      add_path(cache, environment.cache_home, fmt::format("{}/{}/Code Cache", row.data_folder, profile), true);
    }
    items.push_back(std::move(cache));
    LocalClaudeItem sessions = item("sessions");
    add_path(sessions, base, "Sessions", true);
    // Chromium's session data can lie in the Sessions folder or in these four files directly in
    // the profile, so both places are checked.
    for (std::string_view name : {"Current Session", "Current Tabs", "Last Session", "Last Tabs"}) {
      add_path(sessions, base, name, false);
    }
    items.push_back(std::move(sessions));
    LocalClaudeItem history = item("history");
    for (std::string_view name : {"History", "Visited Links", "Top Sites", "Shortcuts", "Network Action Predictor"}) {
      add_path(history, base, name, false);
      // SQLite may leave a "-journal" file beside a database and can roll it back into that
      // database when it is next opened, so the pair belongs together. A name that has no journal
      // simply adds no path.
      add_path(history, base, std::string(name) + "-journal", false);
    }
    add_path(history, base, "History Provider Cache", false);
    items.push_back(std::move(history));
  } else {
    LocalClaudeItem site_item = item("site");
    add_path(site_item, base, fmt::format("storage/default/https+++{}", site), true);
    items.push_back(std::move(site_item));
    LocalClaudeItem cache = item("cache");
    add_path(cache, environment.cache_home, fmt::format("mozilla/firefox/{}/cache2", profile), true);
    items.push_back(std::move(cache));
    LocalClaudeItem sessions = item("sessions");
    add_path(sessions, base, "sessionstore.jsonlz4", false);
    add_path(sessions, base, "sessionstore-backups", true);
    items.push_back(std::move(sessions));
    // Not clearable: places.sqlite holds the bookmarks as well as the history, so removing the
    // file would lose both. The item only reports that the file is there.
    LocalClaudeItem history = item("history", false);
    add_path(history, base, "places.sqlite", false);
    items.push_back(std::move(history));
  }
  return items;
}

BrowserScan scan_browser(const ScanEnvironment& environment, const BrowserDef& row, bool is_default) {
  BrowserScan scan;
  // Keeps the address of the row, so callers must pass a row of the browser table and not a
  // temporary copy.
  scan.def = &row;
  scan.is_default = is_default;
  const std::optional<fs::path>& base = browser_base(environment, row);
  TraceStatus folder_status = path_status(base, row.data_folder, true);
  // Without a readable data folder there are no profiles to list; the state then tells a browser
  // that is missing from one that could not be checked.
  if (folder_status != TraceStatus::found) {
    scan.state = folder_status;
    return scan;
  }
  // Dereferencing base relies on the check above: path_status must not report found when the base
  // is absent.
  fs::path folder = join_relative(*base, row.data_folder);
  // Firefox profile folders have free-form names, so each folder is taken. For Chromium only
  // "Default" and "Profile N" count, which keeps its many other folders from being reported as
  // profiles.
  auto wanted = [&row](std::string_view name) { return row.firefox || is_profile_name(name); };
  FolderListing listing = list_folder(folder, kBrowserListLimit, wanted);
  bool trouble = listing.failed || listing.over_limit || listing.incomplete;
  for (const FolderEntry& entry : listing.entries) {
    // The name is tested again because the listing promises a kind only for names that passed the
    // filter, not that the others are absent.
    if (!wanted(entry.name) || !entry.directory) continue;
    BrowserProfile profile;
    profile.name = entry.name;
    profile.items = browser_items(environment, row, folder / entry.name, entry.name);
    scan.profiles.push_back(std::move(profile));
  }
  // Trouble outranks the profiles already found, unlike the merge rule for items: with two
  // profiles listed and a third that is a link, the state is unknown, yet both profiles stay in
  // the result.
  scan.state = trouble ? TraceStatus::unknown : scan.profiles.empty() ? TraceStatus::missing : TraceStatus::found;
  return scan;
}

// Lists `folder` under `base` when it is found and adds the matching entries; the probe's
// or the listing's report is merged into the item.
void add_listed(LocalClaudeItem& item, const std::optional<fs::path>& base, std::string_view relative, std::size_t limit,
                bool want_directories, const std::function<bool(std::string_view)>& wanted) {
  // An empty relative path makes the base itself the folder to list, as the Downloads and
  // JetBrains callers do.
  TraceStatus probe = path_status(base, relative, true);
  if (probe != TraceStatus::found) {
    item.merge(probe);
    return;
  }
  fs::path folder = join_relative(*base, relative);
  FolderListing listing = list_folder(folder, limit, wanted);
  bool matched = false;
  for (const FolderEntry& entry : listing.entries) {
    if (!wanted(entry.name)) continue;
    if (want_directories ? !entry.directory : !entry.file) continue;
    add_found_path(item, folder / entry.name, want_directories);
    matched = true;
  }
  // report gives unknown for a partial listing even when an entry matched; merge keeps the larger
  // status, so this cannot take back a find made earlier.
  item.merge(listing.report(matched));
}

// The needle must carry its own length: UTF-16 text has zero bytes inside, and a plain C string
// would end at the first of them.
bool holds_bytes(const std::string& haystack, std::string_view needle) { return haystack.find(needle) != std::string::npos; }

// A desktop entry or shortcut that a browser made for an installed web app.
bool web_app_shortcut(const fs::path& path, bool& readable) {
  // Cleared first so that every early return means "could not tell". The caller needs this to
  // separate a shortcut that is not a web app from one whose content was never seen.
  readable = false;
  std::error_code error;
  std::uintmax_t size = fs::file_size(path, error);
  if (error || size > kShortcutLimit) return false;
  // The limit is given again because the file may have grown since its size was read.
  auto read = sys::read_file_limited(path.string(), static_cast<std::size_t>(kShortcutLimit));
  if (!read) return false;
  const std::string& bytes = *read;
  readable = true;
  // Windows shortcuts can store their arguments as UTF-16, where "--" is the bytes 2D 00 2D 00,
  // while desktop entries are plain text, so the flag is searched for in both encodings.
  std::vector<std::uint8_t> wide = platform::utf16le_bytes("--app-id=");
  return holds_bytes(bytes, std::string_view(reinterpret_cast<const char*>(wide.data()), wide.size())) ||
         holds_bytes(bytes, "--app-id=");
}

std::vector<std::string> claude_process() { return {"claude.exe"}; }

// The package npm installs Claude Code as, below a prefix's lib/node_modules.
constexpr std::string_view kNpmPackage = "@anthropic-ai/claude-code";

// A command in a bin folder: the file itself, or a link (the link, never followed) whose
// target `link_wanted` takes for its installer's. Any other entry is not the installer's.
void add_command(LocalClaudeItem& item, const std::optional<fs::path>& base, std::string_view relative, bool file_wanted,
                 const std::function<bool(const fs::path&)>& link_wanted) {
  // For ".local/bin/claude" the folder is ".local/bin"; a name without a slash gives an empty
  // folder. The folder is probed apart from the command because path_status answers unknown for a
  // link, and the command itself may properly be one.
  const std::string_view folder = relative.substr(0, relative.rfind('/') == std::string_view::npos ? 0 : relative.rfind('/'));
  if (!folder.empty()) {
    TraceStatus parent = path_status(base, folder, true);
    if (parent != TraceStatus::found) {
      item.merge(parent);
      return;
    }
  } else if (!base) {
    // With no folder to probe, an absent base has to be caught here, before it is dereferenced
    // below.
    item.merge(TraceStatus::unknown);
    return;
  }
  const fs::path path = join_relative(*base, relative);
  auto type = lstat_type(path);
  if (!type) {
    // An empty result means the entry could not be read. An entry that does not exist has a type
    // of its own, not_found, and ends in the last branch as missing.
    item.merge(TraceStatus::unknown);
  } else if (*type == fs::file_type::regular && file_wanted) {
    add_found_path(item, path, false);
  } else if (*type == fs::file_type::symlink) {
    std::error_code error;
    // This is the text stored in the link, which may be relative and may point to nothing. That is
    // why link_wanted has to judge by the path's wording.
    fs::path target = fs::read_symlink(path, error);
    if (error) {
      item.merge(TraceStatus::unknown);
    } else if (link_wanted(target)) {
      add_found_path(item, path, false);
    } else {
      // A link that belongs to another installer is no trace of this item, so it counts as missing
      // rather than unknown.
      item.merge(TraceStatus::missing);
    }
  } else {
    item.merge(TraceStatus::missing);
  }
}

// The package families of the Start-menu ids: the text before each id's "!", once each, when
// it is a plausible family name (ASCII letters, digits, "-", "." and "_", holding a "_").
std::vector<std::string> app_families(const std::optional<std::vector<std::string>>& start_app_ids) {
  std::vector<std::string> families;
  if (!start_app_ids) return families;
  for (const std::string& id : *start_app_ids) {
    std::size_t bang = id.find('!');
    if (bang == std::string::npos) continue;
    std::string family = id.substr(0, bang);
    // Families are later put into paths such as "Packages/<family>/LocalCache". The allowed
    // characters include neither slash nor backslash, so a family always stays a single path
    // component. "Claude_pzs8sxrjxfjjc!App" gives "Claude_pzs8sxrjxfjjc"; an id without "!" is
    // passed over.
    bool allowed = !family.empty() && family.find('_') != std::string::npos;
    for (char c : family) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
      allowed = allowed && ok;
    }
    if (allowed && !contains_str(families, family)) families.push_back(family);
  }
  return families;
}

// "../lib/node_modules/@anthropic-ai/claude-code/cli.js" matches. The closing slash keeps out
// packages whose names merely begin the same way, such as "claude-code-extra".
bool names_npm_package(const fs::path& target) { return target.generic_string().find("node_modules/" + std::string(kNpmPackage) + "/") != std::string::npos; }

}  // namespace

// Fills thirteen items in numbered steps whose order matters. The families of step 0 serve steps
// 1, 3, 4, 7 and 12; the data folders of step 3 serve steps 5 and 10 and the Claude Code scanner;
// the install result of step 2 decides what steps 7 and 12 may call a leftover.
DesktopScanResult scan_claude_desktop(const ScanEnvironment& env) {
  const auto& L = env.local_app_data;
  const auto& A = env.app_data;
  auto desktop_item = [](std::string_view field, bool has_process, bool clearable, bool optional, bool opt_in) {
    return new_item(fmt::format("d:{}", field), field, has_process ? claude_process() : std::vector<std::string>{},
                    "Claude", clearable, optional, opt_in);
  };
  LocalClaudeItem registered = desktop_item("registered", true, true, false, false);
  LocalClaudeItem install = desktop_item("install", true, true, false, false);
  LocalClaudeItem data = desktop_item("data", true, true, false, false);
  LocalClaudeItem cache = desktop_item("cache", true, true, false, false);
  LocalClaudeItem config = desktop_item("config", true, true, false, false);
  LocalClaudeItem logs = desktop_item("logs", true, true, false, false);
  LocalClaudeItem other = desktop_item("other", true, true, false, false);
  LocalClaudeItem registry = desktop_item("registry", true, true, false, false);
  LocalClaudeItem shortcuts = desktop_item("shortcuts", false, true, true, false);
  // The one desktop item that is not clearable: it can only send the user to the system's app
  // settings.
  LocalClaudeItem webapp = desktop_item("webapp", false, false, true, false);
  LocalClaudeItem crash = desktop_item("crash", true, true, true, false);
  LocalClaudeItem installers = desktop_item("installers", false, true, true, true);
  LocalClaudeItem residue = desktop_item("residue", true, true, true, false);

  // Step 0.
  std::vector<std::string> families = app_families(env.start_app_ids);

  // Step 1.
  if (!env.start_app_ids) {
    // An absent list means the Start menu could not be read, while an empty one means it was read
    // and held nothing, which leaves the item missing.
    registered.merge(TraceStatus::unknown);
  } else if (!env.start_app_ids->empty()) {
    // Any id at all counts as a registration, so the list must already be limited to Claude's ids.
    // If none yields a usable family, the item is found with the settings page to open but has no
    // uninstall action.
    registered.status = TraceStatus::found;
    registered.open = OpenLocation{OpenKind::apps_settings, {}};
    for (const std::string& family : families) {
      UninstallAction action;
      action.family = family;
      registered.uninstall_actions.push_back(std::move(action));
    }
  }

  // Step 2.
  TraceStatus updater = TraceStatus::missing;
  {
    // The program may lie directly in AnthropicClaude or in a version folder below it, for example
    // "app-1.2.3/Claude.exe". One hit in either place is enough.
    TraceStatus top = path_status(L, "AnthropicClaude/Claude.exe", false);
    TraceStatus folder = path_status(L, "AnthropicClaude", true);
    bool found = top == TraceStatus::found;
    bool unknown = top == TraceStatus::unknown || folder == TraceStatus::unknown;
    if (folder == TraceStatus::found) {
      fs::path root = join_relative(*L, "AnthropicClaude");
      auto wanted = [](std::string_view name) { return name.starts_with("app-"); };
      FolderListing listing = list_folder(root, kShortListLimit, wanted);
      unknown = unknown || listing.failed || listing.over_limit || listing.incomplete;
      for (const FolderEntry& entry : listing.entries) {
        if (!wanted(entry.name) || !entry.directory) continue;
        TraceStatus version = path_status(root / entry.name, "Claude.exe", false);
        found = found || version == TraceStatus::found;
        unknown = unknown || version == TraceStatus::unknown;
      }
    }
    // Kept apart from install.status, which also takes in the two other install places: step 12
    // needs the answer for this folder alone.
    updater = found ? TraceStatus::found : unknown ? TraceStatus::unknown : TraceStatus::missing;
    if (updater == TraceStatus::found) {
      fs::path root = join_relative(*L, "AnthropicClaude");
      install.open = OpenLocation{OpenKind::directory, root};
      // The uninstall action is added only when Update.exe is really there; without it the item is
      // still found and can be opened. For Squirrel's updater, "-s" means a silent run.
      if (path_status(L, "AnthropicClaude/Update.exe", false) == TraceStatus::found) {
        UninstallAction action;
        action.kind = UninstallAction::Kind::RunUninstaller;
        action.program = root / "Update.exe";
        action.arguments = {"--uninstall", "-s"};
        install.uninstall_actions.push_back(std::move(action));
      }
    }
    install.merge(updater);
    // Pointers to the optional folders, so that an absent root still reaches path_status and is
    // reported instead of being skipped.
    const std::pair<const std::optional<fs::path>*, std::string_view> roots[] = {{&L, "Programs/Claude"},
                                                                                 {&env.program_files, "Claude"}};
    for (const auto& [root, rel] : roots) {
      TraceStatus exe = path_status(*root, std::string(rel) + "/Claude.exe", false);
      install.merge(exe);
      if (exe != TraceStatus::found) continue;
      fs::path folder = join_relative(**root, rel);
      if (path_status(*root, std::string(rel) + "/Uninstall Claude.exe", false) == TraceStatus::found) {
        UninstallAction action;
        action.kind = UninstallAction::Kind::RunUninstaller;
        action.program = folder / "Uninstall Claude.exe";
        action.arguments = {"/S"};
        install.uninstall_actions.push_back(std::move(action));
      }
      // The first place found keeps the open location: AnthropicClaude, then Programs/Claude, then
      // the Program Files folder. Uninstall actions, by contrast, add up over all of them.
      if (!install.open) install.open = OpenLocation{OpenKind::file, folder / "Claude.exe"};
    }
  }

  // Step 3.
  {
    TraceStatus probe = path_status(L, "Claude-Data", true);
    if (probe == TraceStatus::found) {
      fs::path root = join_relative(*L, "Claude-Data");
      auto wanted = [](std::string_view name) { return name.starts_with("claude_"); };
      FolderListing listing = list_folder(root, kListLimit, wanted);
      bool added = false;
      for (const FolderEntry& entry : listing.entries) {
        if (!wanted(entry.name) || !entry.directory) continue;
        add_found_path(data, root / entry.name, true);
        added = true;
      }
      data.merge(listing.report(added));
    } else {
      // The sub-step found nothing: only an unreadable folder says anything.
      data.merge(probe == TraceStatus::unknown ? TraceStatus::unknown : TraceStatus::missing);
    }
    add_path(data, A, "Claude", true);
    // Windows redirects a packaged app's roaming data into its own package folder, so each family
    // may have a second "Claude" data folder there.
    for (const std::string& family : families) add_path(data, L, fmt::format("Packages/{}/LocalCache/Roaming/Claude", family), true);
  }
  // Taken only after the last path has been added to data; a folder added later would be missed by
  // the steps that search inside these folders.
  std::vector<fs::path> data_folders;
  for (const ItemPath& path : data.paths) data_folders.push_back(path.path);

  // Step 4.
  add_path(config, L, "Claude/claude_desktop_config.json", false);
  add_path(logs, L, "Claude/logs", true);
  for (const std::string& family : families) add_path(logs, L, fmt::format("Packages/{}/LocalCache/Local/Claude/logs", family), true);

  // Step 5.
  for (const fs::path& folder : data_folders) {
    // add_path takes an optional base, so the folder is wrapped once for the five probes below.
    std::optional<fs::path> base = folder;
    add_path(cache, base, "Cache", true);
    add_path(cache, base, "Code Cache", true);
    add_path(cache, base, "GPUCache", true);
    add_path(config, base, "claude_desktop_config.json", false);
    add_path(logs, base, "logs", true);
  }
  // With no data folder to search, the cache is as uncertain as the data: if that could not be
  // read, the cache becomes unknown instead of staying missing.
  if (data_folders.empty()) cache.merge(data.status);

  // Step 6.
  add_path(other, L, "Claude-3p", true);

  // Step 7.
  add_registry_traces(registry, env.registry ? &env.registry->claude_keys : nullptr);
  // Uninstall entries are leftovers only when no program remains. If the install status is found
  // or unknown they are left out, since the entry may still be needed to remove the program.
  if (install.status == TraceStatus::missing) {
    add_registry_traces(registry, env.registry ? &env.registry->uninstall_keys : nullptr);
  }
  add_path(registry, A, "Claude-NativeHost", true);
  {
    // Works on a copy: adding the fixed family to families itself would make step 12 believe that
    // the package is still registered.
    std::vector<std::string> host_families = families;
    if (!contains_str(host_families, kClaudeFamily)) host_families.emplace_back(kClaudeFamily);
    for (const std::string& family : host_families) {
      add_path(registry, L, fmt::format("Packages/{}/LocalCache/Roaming/Claude-NativeHost", family), true);
    }
  }

  // Step 8.
  {
    constexpr std::string_view kPrograms = "Microsoft/Windows/Start Menu/Programs";
    // Each candidate has its own base, because the vendor folders found below become bases
    // themselves. An absent base stays in the list and goes through the same probe.
    std::vector<std::pair<std::optional<fs::path>, std::string>> candidates;
    candidates.emplace_back(A, std::string(kPrograms) + "/Claude.lnk");
    TraceStatus programs = path_status(A, kPrograms, true);
    TraceStatus listing_report = TraceStatus::missing;
    if (programs == TraceStatus::found) {
      fs::path root = join_relative(*A, kPrograms);
      auto wanted = [](std::string_view name) { return ascii_lower(name).starts_with("anthropic"); };
      FolderListing listing = list_folder(root, kShortListLimit, wanted);
      for (const FolderEntry& entry : listing.entries) {
        if (wanted(entry.name) && entry.directory) candidates.emplace_back(root / entry.name, "Claude.lnk");
      }
      // Always reports "no match": a vendor folder is only a place to look. The listing can thus
      // add unknown when it was incomplete, but never found.
      listing_report = listing.report(false);
    } else {
      listing_report = programs;
    }
    candidates.emplace_back(env.desktop, "Claude.lnk");
    for (const auto& [base, rel] : candidates) {
      TraceStatus status = path_status(base, rel, false);
      if (status != TraceStatus::found) {
        shortcuts.merge(status);
        continue;
      }
      fs::path path = join_relative(*base, rel);
      bool readable = false;
      // The call must come first, since it sets readable and "||" evaluates from left to right. A
      // browser's web-app shortcut is not the desktop client's, and one that cannot be read might
      // be either, so both are passed over without changing the status.
      if (web_app_shortcut(path, readable) || !readable) continue;
      add_found_path(shortcuts, path, false);
    }
    shortcuts.merge(listing_report);
  }

  // Step 9.
  if (!env.registry) {
    // web_app_installed is a plain flag whose false could also mean "not looked up", so it is
    // trusted only when the registry was read.
    webapp.merge(TraceStatus::unknown);
  } else if (env.web_app_installed) {
    webapp.status = TraceStatus::found;
    webapp.open = OpenLocation{OpenKind::apps_settings, {}};
  }

  // Step 10.
  add_listed(crash, L, "CrashDumps", kListLimit, false, [](std::string_view name) {
    std::string lower = ascii_lower(name);
    return lower.starts_with("claude") && lower.ends_with(".dmp");
  });
  for (const fs::path& folder : data_folders) {
    for (std::string_view rel : {"Crashpad/reports", "Crashpad/pending"}) {
      // These folders lie inside Claude's own data, so the extension alone is enough.
      add_listed(crash, folder, rel, kListLimit, false,
                 [](std::string_view name) { return ascii_lower(name).ends_with(".dmp"); });
    }
  }

  // Step 11.
  add_listed(installers, env.downloads, "", kListLimit, false, [](std::string_view name) {
    std::string lower = ascii_lower(name);
    if (!lower.starts_with("claude")) return false;
    return lower.ends_with(".msix") || lower.ends_with(".msixbundle") ||
           (lower.ends_with(".exe") && lower.find("setup") != std::string::npos);
  });

  // Step 12.
  {
    std::string packages = fmt::format("Packages/{}", kClaudeFamily);
    TraceStatus probe = path_status(L, packages, true);
    if (probe == TraceStatus::found) {
      // The package folder is a leftover only if neither the Start menu nor the registry knows the
      // family. If either source could not be read, that cannot be shown, so the item becomes
      // unknown and the folder is not added.
      if (!env.start_app_ids || !env.registry) {
        residue.merge(TraceStatus::unknown);
      } else if (!contains_str(families, kClaudeFamily) && !contains_str(env.registry->package_families, kClaudeFamily)) {
        add_found_path(residue, join_relative(*L, packages), true);
      }
    } else {
      residue.merge(probe);
    }
    // Only a definite "missing" allows the folder to be offered. With unknown, a working program
    // might still be inside it. The next line applies the same rule to Programs/Claude.
    if (updater == TraceStatus::missing) add_path(residue, L, "AnthropicClaude", true);
    if (path_status(L, "Programs/Claude/Claude.exe", false) == TraceStatus::missing) add_path(residue, L, "Programs/Claude", true);
    add_listed(residue, L, "SquirrelTemp", kListLimit, false, [](std::string_view name) {
      std::string lower = ascii_lower(name);
      return lower.starts_with("claude") || lower.starts_with("anthropicclaude");
    });
  }

  DesktopScanResult result;
  result.data_folders = data_folders;
  result.data_status = data.status;
  // The order of this list is the order of the desktop rows in the report.
  result.items = {std::move(registered), std::move(install), std::move(data),     std::move(cache),
                  std::move(config),     std::move(logs),    std::move(other),    std::move(registry),
                  std::move(shortcuts),  std::move(webapp),  std::move(crash),    std::move(installers),
                  std::move(residue)};
  return result;
}

// Takes the data folders and their status from the desktop scan, because the desktop client keeps
// copies of Claude Code inside them. The other places hang from the user's own folders and need
// nothing from that scan.
std::vector<LocalClaudeItem> scan_claude_code(const ScanEnvironment& env, const std::vector<fs::path>& data_folders,
                                              TraceStatus data_status) {
  const auto& U = env.user_profile;
  const auto& A = env.app_data;
  const auto& L = env.local_app_data;
  auto code_item = [](std::string_view field, bool optional) {
    return new_item(fmt::format("c:{}", field), field, claude_process(), "Claude", true, optional, false);
  };
  // The stand-alone installer links ~/.local/bin/claude to its current version under
  // ~/.local/share/claude; a link of npm's there belongs to the npm row.
  LocalClaudeItem native = code_item("native", false);
  // A plain file counts here as well as a link. A link into npm's package is refused, so that the
  // same command does not show up in two rows.
  add_command(native, U, ".local/bin/claude", true, [](const fs::path& target) { return !names_npm_package(target); });
  add_path(native, U, ".local/share/claude", true);

  // npm's global installs of the user: the package below <prefix>/lib/node_modules and the
  // command npm links to it in <prefix>/bin, for the prefixes a user sets (npm's own
  // default prefix is the system's, which the user's clean-up cannot change).
  LocalClaudeItem npm = code_item("npm", false);
  for (std::string_view prefix : {".npm-global", ".local"}) {
    // Each prefix is judged in an item of its own. Testing npm.status instead would let a package
    // found under ".npm-global" vouch for a command under ".local".
    LocalClaudeItem one = code_item("npm", false);
    add_path(one, U, fmt::format("{}/lib/node_modules/{}", prefix, kNpmPackage), true);
    // The command is looked at only when the package itself was found, and only as a link: a plain
    // file at that place is not npm's.
    if (one.status == TraceStatus::found) add_command(one, U, fmt::format("{}/bin/claude", prefix), false, names_npm_package);
    if (one.status == TraceStatus::found) {
      for (const ItemPath& path : one.paths) add_found_path(npm, path.path, path.directory);
    } else {
      npm.merge(one.status);
    }
  }

  LocalClaudeItem winget = code_item("winget", false);
  add_path(winget, L, "Microsoft/WinGet/Links/claude.exe", false);
  add_listed(winget, L, "Microsoft/WinGet/Packages", kListLimit, true,
             [](std::string_view name) { return name.starts_with("Anthropic.ClaudeCode_"); });

  LocalClaudeItem bundled = code_item("bundled", false);
  for (const fs::path& folder : data_folders) {
    std::optional<fs::path> base = folder;
    add_path(bundled, base, "claude-code", true);
    add_path(bundled, base, "claude-code-spare", true);
  }
  add_path(bundled, L, "Claude-3p/claude-code", true);
  // As with the desktop cache: no data folder to search means the answer is only as certain as the
  // status of the data.
  if (data_folders.empty()) bundled.merge(data_status);

  LocalClaudeItem managed = code_item("managed", false);
  // The file the client installer writes for Claude Code.
  if (auto claude = parse_ai_client("claude")) add_path(managed, env.data_dir, (*claude)->managed_cli_path, false);

  // The editors' programs as their Linux packages name them (the JetBrains IDEs' native
  // launchers, VSCodium's "codium").
  LocalClaudeItem ide = new_item("c:ide", "ide",
                                 {"code", "code-insiders", "cursor", "windsurf", "codium", "idea", "pycharm", "webstorm",
                                  "goland", "clion", "rider", "phpstorm", "rubymine", "datagrip", "rustrover", "dataspell"},
                                 "", true, true, false);
  {
    // Compares a lowercased prefix because extension folders carry a version after the name, as in
    // "anthropic.claude-code-1.0.0".
    auto extension = [](std::string_view name) { return ascii_lower(name).starts_with("anthropic.claude-code"); };
    for (std::string_view folder : {".vscode", ".vscode-insiders", ".cursor", ".windsurf", ".vscode-oss"}) {
      add_listed(ide, U, std::string(folder) + "/extensions", kListLimit, true, extension);
    }
    for (std::string_view folder : {"Code", "Code - Insiders", "Cursor", "Windsurf", "VSCodium"}) {
      // The data an extension stores lies apart from its program folder, so it can still be there
      // after the extension was removed.
      add_path(ide, A, std::string(folder) + "/User/globalStorage/anthropic.claude-code", true);
    }
    // On Linux the JetBrains IDEs keep their plug-ins in the data folder, one folder per
    // product and version, the plug-ins directly in it.
    TraceStatus jetbrains = path_status(L, "JetBrains", true);
    if (jetbrains == TraceStatus::found) {
      fs::path root = join_relative(*L, "JetBrains");
      // Product folders are named by product and version, so no name filter is given and each
      // directory is searched.
      FolderListing products = list_folder(root, kShortListLimit, nullptr);
      for (const FolderEntry& product : products.entries) {
        if (!product.directory) continue;
        add_listed(ide, root / product.name, "", kListLimit, true,
                   [](std::string_view name) { return ascii_lower(name).starts_with("claude-code"); });
      }
      // A product folder is a place to look, not a find.
      ide.merge(products.report(false));
    } else {
      ide.merge(jetbrains);
    }
  }

  LocalClaudeItem config = code_item("config", false);
  add_path(config, U, ".claude/settings.json", false);

  LocalClaudeItem state = code_item("state", false);
  add_path(state, U, ".claude.json", false);
  add_path(state, U, ".claude.json.backup", false);
  add_path(state, U, ".claude/backups", true);

  LocalClaudeItem credentials = code_item("credentials", true);
  // A row of its own, so that the stored sign-in can be kept or cleared independently of the
  // settings and sessions beside it.
  add_path(credentials, U, ".claude/.credentials.json", false);

  LocalClaudeItem sessions = code_item("sessions", false);
  for (std::string_view name : {"projects", "sessions", "file-history", "shell-snapshots", "session-env", "todos", "paste-cache"}) {
    add_path(sessions, U, fmt::format(".claude/{}", name), true);
  }
  add_path(sessions, U, ".claude/history.jsonl", false);

  LocalClaudeItem cache = code_item("cache", false);
  // The cache folder of the Node.js client is the user's cache home's.
  add_path(cache, env.cache_home, "claude-cli-nodejs", true);
  add_path(cache, U, ".claude/cache", true);
  add_path(cache, U, ".claude/debug", true);

  LocalClaudeItem plugins = code_item("plugins", true);
  add_path(plugins, U, ".claude/plugins", true);

  // Has no processes, because environment values belong to the user's account and not to a running
  // program.
  LocalClaudeItem env_item = new_item("c:env", "env", {}, "Claude", true, true, false);
  if (!env.registry) {
    env_item.merge(TraceStatus::unknown);
  } else {
    add_registry_traces(env_item, &env.registry->environment_values);
    if (!env.registry->environment_values.empty()) {
      env_item.open = OpenLocation{OpenKind::environment_variables, {}};
      std::string names;
      // Lists the names of the values only, so their contents do not enter the detail text. Two
      // names A and B become "A、B"; traces of whole keys have no name and are skipped.
      for (const RegistryTrace& trace : env.registry->environment_values) {
        if (!trace.name) continue;
        if (!names.empty()) names.append("、");
        names.append(*trace.name);
      }
      // With no named value the detail stays absent instead of becoming an empty text.
      if (!names.empty()) env_item.detail = names;
    }
  }

  std::vector<LocalClaudeItem> items;
  // Fixes the order of the rows in the report. Pointers are used because the items are separate
  // locals, each moved out exactly once.
  for (LocalClaudeItem* item : {&native, &npm, &winget, &bundled, &managed, &ide, &config, &state, &credentials, &sessions,
                                &cache, &plugins, &env_item}) {
    items.push_back(std::move(*item));
  }
  return items;
}

ClaudeTraceScan scan_claude_browser_data(const ScanEnvironment& environment,
                                         const std::optional<DefaultBrowser>& default_browser, bool with_sizes) {
  ClaudeTraceScan scan;
  scan.default_browser = default_browser;
  std::vector<const BrowserDef*> rows;
  // A default browser without a table row has a null def and cannot be scanned; its name still
  // reaches the report through scan.default_browser.
  if (default_browser && default_browser->def != nullptr) rows.push_back(default_browser->def);
  for (std::string_view key : {"chrome", "edge"}) {
    const BrowserDef* row = &known_browser_name(key);
    // Rows are compared by address, so def must point into the same table. Default edge gives
    // edge, chrome; default firefox gives firefox, chrome, edge; no default gives chrome, edge.
    if (rows.empty() || rows.front() != row) rows.push_back(row);
  }
  for (const BrowserDef* row : rows) {
    bool is_default = default_browser && default_browser->def == row;
    scan.browsers.push_back(scan_browser(environment, *row, is_default));
  }
  // Has to run before the Claude Code scan, which needs its data folders and status. The items are
  // moved out only afterwards.
  DesktopScanResult desktop = scan_claude_desktop(environment);
  scan.cli = scan_claude_code(environment, desktop.data_folders, desktop.data_status);
  scan.desktop = std::move(desktop.items);
  // Set only when the log was definitely found; missing and unknown both leave records empty.
  if (path_status(environment.data_dir, "backups/local-claude/records.log", false) == TraceStatus::found) {
    scan.records = join_relative(*environment.data_dir, "backups/local-claude/records.log");
  }
  if (with_sizes) {
    auto measure = [](LocalClaudeItem& item) {
      // Items without paths, such as those with registry traces alone, keep an absent size, which
      // differs from a size of zero.
      if (item.status == TraceStatus::found && !item.paths.empty()) measure_item_size(item);
    };
    for (BrowserScan& browser : scan.browsers) {
      for (BrowserProfile& profile : browser.profiles) {
        for (LocalClaudeItem& item : profile.items) measure(item);
      }
    }
    for (LocalClaudeItem& item : scan.desktop) measure(item);
    for (LocalClaudeItem& item : scan.cli) measure(item);
  }
  return scan;
}

}  // namespace tarvel::clients
