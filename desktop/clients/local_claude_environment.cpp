// What a local Claude scan reads once: the user's folders, the desktop entries named
// Claude, the registry traces of the user's hive, and the default browser.
#include <fmt/format.h>

#include <cstdlib>
#include <utility>
#include <system_error>

#include "common/sys/files.h"
#include "common/sys/user_folders.h"
#include "desktop/browser/desktop_entry.h"
#include "desktop/clients/ai_client.h"
#include "desktop/clients/local_claude_traces.h"
#include "desktop/platform/utf16.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::clients {

namespace fs = std::filesystem;
using platform::Hive;

namespace {

constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kStartupApprovedKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr std::string_view kPackagesKey =
    "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\Repository\\Packages";
constexpr std::string_view kBrowserKeys[] = {"Software\\Google\\Chrome", "Software\\Microsoft\\Edge",
                                             "Software\\BraveSoftware\\Brave-Browser", "Software\\Chromium",
                                             "Software\\Vivaldi"};
// 1 << 20 is 1,048,576 bytes, the limit passed when reading desktop entries, mimeapps lists and
// the user-dirs file.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Absolute, no "." or ".." part, and every part a real folder reached without a link.
std::optional<fs::path> checked_folder(const std::optional<std::string>& text) {
  if (!text || text->empty() || (*text)[0] != '/') return std::nullopt;
  fs::path path(*text);
  // Checks each prefix in turn: for /home/u/.config these are /home, /home/u and /home/u/.config.
  // A link at any level makes the folder unavailable, even when it leads to a real folder.
  fs::path walked = "/";
  for (const fs::path& part : path.relative_path()) {
    std::string name = part.string();
    if (name.empty()) continue;
    if (name == "." || name == "..") return std::nullopt;
    walked /= part;
    if (lstat_type(walked) != fs::file_type::directory) return std::nullopt;
  }
  return walked.lexically_normal();
}

// An absolute folder without "." or ".." parts, whether or not it exists.
std::optional<fs::path> absolute_folder(const std::optional<std::string>& text) {
  if (!text || text->empty() || (*text)[0] != '/') return std::nullopt;
  fs::path path(*text);
  for (const fs::path& part : path.relative_path()) {
    if (part == "." || part == "..") return std::nullopt;
  }
  return path.lexically_normal();
}

// An unset, empty or relative value gives the same empty result, so callers need not tell these
// cases apart.
std::optional<std::string> absolute_env(const ScanSources& sources, std::string_view name) {
  auto value = sources.getenv(name);
  if (value && !value->empty() && (*value)[0] == '/') return value;
  return std::nullopt;
}

std::optional<std::string> xdg_folder(const ScanSources& sources, std::string_view name, std::string_view fallback) {
  // The home is HOME of the same environment.
  auto folder = sys::xdg_base_folder(name, fallback, sys::RelativeValue::ignored, nullptr, sources.getenv);
  if (!folder) return std::nullopt;
  return folder->string();
}

std::optional<std::string> read_small_file(const fs::path& path) {
  // The type is taken without following links, so a linked file is treated as absent, as are
  // folders and pipes.
  if (lstat_type(path) != fs::file_type::regular) return std::nullopt;
  auto text = sys::read_file_limited(path.string(), kMaxFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The views point into `text`, which the caller must keep alive. Both line endings are accepted, a
// last line without a line break is kept, and a final line break adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

// XDG_DESKTOP_DIR="$HOME/Desktop" and the like; "$HOME" only at the start, as the format allows.
std::optional<std::string> user_dir_value(const std::optional<std::string>& file_text, std::string_view key,
                                    const std::optional<std::string>& home) {
  if (!file_text) return std::nullopt;
  // Overwritten by each valid line, so the last one in the file wins, as it would if a shell read
  // the file.
  std::optional<std::string> found;
  for (std::string_view line : lines_of(*file_text)) {
    // The character right after the key must be '=', so a longer key that merely begins with the
    // same text does not match.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string out;
    if (value.starts_with("$HOME")) {
      if (!home) continue;
      out = *home;
      value.remove_prefix(5);
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash is dropped and the character after it taken literally, so \" gives a quote. A
      // lone backslash at the end is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out.push_back(value[i]);
    }
    found = out;
  }
  return found;
}

std::optional<std::string> desktop_entry_name(std::string_view text) {
  auto keys = browser::desktop_entry_keys(text);
  // Looks up the plain key, not translated ones such as Name[de], so the result does not depend on
  // the user's language.
  if (auto name = keys.find("Name"); name != keys.end()) return name->second;
  return std::nullopt;
}

namespace {

// The order is the order of precedence: the user's own folder, then the system folders as listed.
// Both users of this list stop at the first folder that answers for an id, so it must not be
// sorted. Empty and relative parts are dropped.
std::vector<fs::path> application_folders(const ScanSources& sources) {
  std::vector<fs::path> folders;
  if (auto data_home = xdg_folder(sources, "XDG_DATA_HOME", ".local/share")) folders.emplace_back(*data_home + "/applications");
  std::string dirs = sources.getenv("XDG_DATA_DIRS").value_or("");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  std::string_view rest = dirs;
  while (!rest.empty()) {
    std::string_view part = rest.substr(0, rest.find(':'));
    if (!part.empty() && part[0] == '/') folders.emplace_back(std::string(part) + "/applications");
    if (part.size() >= rest.size()) break;
    rest.remove_prefix(part.size() + 1);
  }
  return folders;
}

// The desktop entries named Claude or Claude Desktop, by file name, browser web apps left
// out; none when an existing applications folder cannot be read.
std::optional<std::vector<std::string>> claude_desktop_entries(const ScanSources& sources) {
  std::vector<std::string> ids;
  std::vector<std::string> seen;
  for (const fs::path& folder : application_folders(sources)) {
    auto type = lstat_type(folder);
    // An unreadable folder gives no result at all, while a missing one is merely skipped. The
    // caller can thus tell "unknown" from an empty list, which means no such entry.
    if (!type) return std::nullopt;
    if (*type == fs::file_type::not_found) continue;
    FolderListing listing = list_folder(folder, 4096, [](std::string_view name) { return name.ends_with(".desktop"); });
    // A listing cut off by the 4096 limit is treated like a failed one, since a partial list could
    // hide an entry.
    if (listing.failed || listing.over_limit) return std::nullopt;
    for (const FolderEntry& entry : listing.entries) {
      if (!entry.file || !std::string_view(entry.name).ends_with(".desktop")) continue;
      // The first folder that holds an id decides, as the desktop's menus do.
      if (contains_str(seen, entry.name)) continue;
      // Marked before the file is read, so a user's copy that is unreadable or carries another
      // name still hides the system entry with the same id.
      seen.push_back(entry.name);
      auto text = read_small_file(folder / entry.name);
      if (!text) continue;
      auto name = desktop_entry_name(*text);
      if (!name || (*name != "Claude" && *name != "Claude Desktop")) continue;
      if (is_chrome_web_app_id(entry.name)) continue;
      ids.push_back(entry.name);
    }
  }
  return ids;
}

bool is_not_found(const settings::AppError& error) { return error.code == settings::ErrorCode::not_found; }

// Text as the registry keeps it: UTF-16LE, trailing NULs dropped; anything else is empty.
std::string registry_text(const platform::RawValue& raw) {
  // Types 1 and 2 hold text. The loop below takes whole pairs and ignores an odd last byte: 41 00
  // 42 gives "A". The backup code is stricter because its output must reproduce the data, while
  // this text is only searched and compared.
  if (raw.type != 1 && raw.type != 2) return {};
  std::u16string units;
  for (std::size_t i = 0; i + 1 < raw.bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(raw.bytes[i] | (raw.bytes[i + 1] << 8)));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return platform::utf8_from_utf16(units.data(), units.size());
}

// An empty name finds the key's default value. The pointer refers into `values` and is valid only
// as long as that list is.
const platform::RawValue* named_value(const std::vector<std::pair<std::string, platform::RawValue>>& values,
                                      std::string_view name) {
  for (const auto& [stored, raw] : values) {
    if (ascii_lower(stored) == ascii_lower(name)) return &raw;
  }
  return nullptr;
}

std::string join_key(std::string_view key, std::string_view sub) { return fmt::format("{}\\{}", key, sub); }

// Empty parts are kept: "a;;b" gives three parts and an empty text gives one. The package step
// depends on this to count its fields; other callers skip the empty ones.
std::vector<std::string> split_all(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

}  // namespace

std::optional<std::string> mimeapps_default(std::string_view text, std::string_view mime) {
  bool in_defaults = false;
  for (std::string_view line : lines_of(text)) {
    if (line.starts_with("[")) {
      // Any section header switches the state, so a line under another section, such as added
      // associations, does not count as a default.
      in_defaults = line == "[Default Applications]";
      continue;
    }
    if (!in_defaults || !line.starts_with(mime) || line.size() <= mime.size() || line[mime.size()] != '=') continue;
    // The first non-empty entry wins: with ";firefox.desktop;" as the value the result is
    // firefox.desktop. A line without one lets the search go on to later lines.
    for (const std::string& entry : split_all(line.substr(mime.size() + 1), ';')) {
      if (!entry.empty()) return entry;
    }
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> find_desktop_entry_text(const ScanSources& sources, const std::string& id) {
  for (const fs::path& folder : application_folders(sources)) {
    if (auto text = read_small_file(folder / id)) return text;
  }
  return std::nullopt;
}

}  // namespace

ScanSources machine_scan_sources() {
  ScanSources sources;
  sources.getenv = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a NUL-terminated name, which a view does not guarantee, hence the copy. The
    // value is copied too, because a later change to the environment may invalidate the pointer.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  sources.registry = std::make_shared<const platform::RegistryStore>();
  return sources;
}

// Collects the traces in seven steps. A key that does not exist means no trace; another error on
// one of the main keys gives an empty result, so a partial read is not mistaken for a complete
// one. An unreadable link command or single uninstall entry is just skipped. `web_app_installed`
// is set but never cleared, so the caller must start it as false.
std::optional<RegistryTraces> read_registry_traces(const platform::RegistryStore& registry, bool& web_app_installed) {
  RegistryTraces traces;
  // Step 1: the claude:// link handler.
  {
    std::string key = "Software\\Classes\\claude";
    auto values = registry.list_values(Hive::CurrentUser, key);
    if (!values && !is_not_found(values.error())) return std::nullopt;
    if (values) {
      auto command = registry.list_values(Hive::CurrentUser, key + "\\shell\\open\\command");
      if (command) {
        const platform::RawValue* raw = named_value(*command, "");
        // The handler counts only when the default value of its command mentions claude; a claude
        // link taken over by another program is left alone.
        if (raw != nullptr && ascii_lower(registry_text(*raw)).find("claude") != std::string::npos) {
          traces.claude_keys.push_back(RegistryTrace{key, std::nullopt});
        }
      }
    }
  }
  // Step 2: the extension's native-messaging hosts of each browser.
  for (std::string_view browser : kBrowserKeys) {
    std::string key = std::string(browser) + "\\NativeMessagingHosts";
    auto subkeys = registry.list_subkeys(Hive::CurrentUser, key);
    if (!subkeys) {
      if (is_not_found(subkeys.error())) continue;
      return std::nullopt;
    }
    for (const std::string& name : *subkeys) {
      if (ascii_lower(name).starts_with("com.anthropic.")) traces.claude_keys.push_back(RegistryTrace{join_key(key, name), std::nullopt});
    }
  }
  auto named_claude = [](std::string_view name) {
    std::string lower = ascii_lower(name);
    return lower.find("claude") != std::string::npos || lower.find("anthropic") != std::string::npos;
  };
  // Step 3: start-up commands that start Claude.
  if (auto values = registry.list_values(Hive::CurrentUser, kRunKey); values) {
    for (const auto& [name, raw] : *values) {
      // Both the value name and its command must match here, whereas the approval records below
      // are matched by name alone.
      if (named_claude(name) && ascii_lower(registry_text(raw)).find("claude") != std::string::npos) {
        traces.claude_keys.push_back(RegistryTrace{std::string(kRunKey), name});
      }
    }
  } else if (!is_not_found(values.error())) {
    return std::nullopt;
  }
  // Step 4: their approval records.
  if (auto values = registry.list_values(Hive::CurrentUser, kStartupApprovedKey); values) {
    for (const auto& [name, raw] : *values) {
      if (named_claude(name)) traces.claude_keys.push_back(RegistryTrace{std::string(kStartupApprovedKey), name});
    }
  } else if (!is_not_found(values.error())) {
    return std::nullopt;
  }
  // Step 5: uninstall entries.
  if (auto subkeys = registry.list_subkeys(Hive::CurrentUser, kUninstallKey); subkeys) {
    for (const std::string& name : *subkeys) {
      auto values = registry.list_values(Hive::CurrentUser, join_key(kUninstallKey, name));
      if (!values) continue;
      auto text = [&](std::string_view value) {
        const platform::RawValue* raw = named_value(*values, value);
        return raw != nullptr ? registry_text(*raw) : std::string();
      };
      std::string display = text("DisplayName");
      // An entry with this switch belongs to a web app installed through a browser. It sets the
      // flag and is not added as a trace, so its key is not offered for deletion with the desktop
      // program's.
      if (display == "Claude" && text("UninstallString").find("--uninstall-app-id=") != std::string::npos) {
        web_app_installed = true;
        continue;
      }
      // Either the display name or the key name may match, but the publisher must contain
      // Anthropic as well, which leaves out other programs called Claude.
      if ((display == "Claude" || name == "AnthropicClaude") && text("Publisher").find("Anthropic") != std::string::npos) {
        traces.uninstall_keys.push_back(RegistryTrace{join_key(kUninstallKey, name), std::nullopt});
      }
    }
  } else if (!is_not_found(subkeys.error())) {
    return std::nullopt;
  }
  // Step 6: the user's environment variables.
  if (auto values = registry.list_values(Hive::CurrentUser, "Environment"); values) {
    for (const auto& [name, raw] : *values) {
      // The upper-case copy serves the comparison alone; the trace keeps the name as stored.
      // claude_x matches, MY_CLAUDE_X does not.
      std::string upper = ascii_upper(name);
      if (upper.starts_with("CLAUDE_") || upper.starts_with("ANTHROPIC_")) {
        traces.environment_values.push_back(RegistryTrace{"Environment", name});
      }
    }
  } else if (!is_not_found(values.error())) {
    return std::nullopt;
  }
  // Step 7: registered package families.
  if (auto subkeys = registry.list_subkeys(Hive::CurrentUser, kPackagesKey); subkeys) {
    for (const std::string& name : *subkeys) {
      std::vector<std::string> parts = split_all(name, '_');
      if (parts.size() != 5 || parts[0] != "Claude") continue;
      std::string family = fmt::format("{}_{}", parts[0], parts[4]);
      if (!contains_str(traces.package_families, family)) traces.package_families.push_back(family);
    }
  } else if (!is_not_found(subkeys.error())) {
    return std::nullopt;
  }
  return traces;
}

ScanEnvironment scan_claude_registry(const ScanSources& sources) {
  ScanEnvironment environment;
  auto home = absolute_env(sources, "HOME");
  auto data_home = xdg_folder(sources, "XDG_DATA_HOME", ".local/share");
  environment.local_app_data = checked_folder(data_home);
  // Built from the same text as local_app_data but without requiring the folder to exist. On an
  // account where it has not been created yet, local_app_data is empty while the trash location is
  // still known.
  environment.trash_home = absolute_folder(data_home);
  auto config_home = xdg_folder(sources, "XDG_CONFIG_HOME", ".config");
  environment.app_data = checked_folder(config_home);
  environment.user_profile = checked_folder(home);
  environment.program_files = checked_folder(std::string("/opt"));
  environment.data_dir = checked_folder(settings::data_dir().string());
  environment.cache_home = checked_folder(xdg_folder(sources, "XDG_CACHE_HOME", ".cache"));
  if (config_home) {
    // Without a configuration folder, or with no usable line in this file, the desktop and
    // downloads folders stay unset; no default name is guessed.
    auto dirs = read_small_file(fs::path(*config_home) / "user-dirs.dirs");
    environment.desktop = checked_folder(user_dir_value(dirs, "XDG_DESKTOP_DIR", home));
    environment.downloads = checked_folder(user_dir_value(dirs, "XDG_DOWNLOAD_DIR", home));
  }
  environment.start_app_ids = claude_desktop_entries(sources);
  if (sources.registry) {
    bool web_app = false;
    // An empty result means the registry could not be read, which differs from a result with empty
    // lists. Without a registry source the field keeps its initial value.
    environment.registry = read_registry_traces(*sources.registry, web_app);
    environment.web_app_installed = web_app;
  }
  return environment;
}

std::optional<DefaultBrowser> read_default_browser(const ScanSources& sources) {
  struct Known {
    std::string_view entry;
    std::string_view key;
  };
  static constexpr Known kKnown[] = {{"google-chrome", "chrome"},   {"chromium", "chromium"},
                                     {"microsoft-edge", "edge"},    {"brave-browser", "brave"},
                                     {"vivaldi-stable", "vivaldi"}, {"firefox", "firefox"},
                                     {"firefox-esr", "firefox"}};
  std::vector<fs::path> lists;
  if (auto config_home = xdg_folder(sources, "XDG_CONFIG_HOME", ".config")) lists.emplace_back(*config_home + "/mimeapps.list");
  std::string dirs = sources.getenv("XDG_CONFIG_DIRS").value_or("");
  if (dirs.empty()) dirs = "/etc/xdg";
  for (const std::string& dir : split_all(dirs, ':')) {
    if (!dir.empty() && dir[0] == '/') lists.emplace_back(dir + "/mimeapps.list");
  }
  // The scheme is the outer loop, so an https default in a system list beats an http default in
  // the user's own list. Within one scheme the user's list comes first.
  for (std::string_view scheme : {"x-scheme-handler/https", "x-scheme-handler/http"}) {
    for (const fs::path& list : lists) {
      auto text = read_small_file(list);
      if (!text) continue;
      auto entry = mimeapps_default(*text, scheme);
      if (!entry) continue;
      // Drops the 8 characters of ".desktop" so that the stem can be compared with the table;
      // firefox.desktop becomes firefox. An entry without the suffix is used unchanged.
      std::string stem = entry->ends_with(".desktop") ? entry->substr(0, entry->size() - 8) : *entry;
      for (const Known& known : kKnown) {
        if (stem == known.entry) {
          const BrowserDef& row = known_browser_name(known.key);
          return DefaultBrowser{&row, std::string(row.name)};
        }
      }
      // A browser outside the table is still reported, by the name in its desktop entry or else by
      // the stem. The first list with an entry decides, even if that entry's file cannot be found.
      DefaultBrowser other;
      if (auto entry_text = find_desktop_entry_text(sources, *entry)) {
        if (auto name = desktop_entry_name(*entry_text); name && !name->empty()) other.name = *name;
      }
      if (other.name.empty()) other.name = stem;
      return other;
    }
  }
  return std::nullopt;
}

}  // namespace tarvel::clients
