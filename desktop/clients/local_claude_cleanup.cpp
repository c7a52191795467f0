// Clearing chosen local Claude traces: owners must be closed, files go to the trash,
// registry traces are backed up into a .reg file before they are deleted, and every run
// is recorded.
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <system_error>

#include "common/log/log.h"
#include "desktop/clients/local_claude_traces.h"
#include "desktop/platform/process_runner.h"
#include "desktop/platform/utf16.h"
#include "desktop/settings/atomic_write.h"

namespace tarvel::clients {

namespace fs = std::filesystem;
using platform::Hive;

namespace {

// Opens each backup; reg_file_bytes puts the byte order mark before it and a blank line between it
// and the first key section.
constexpr std::string_view kRegHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kBackupFolder = "backups/local-claude";
// Whole keys below these roots may be deleted when they also pass the host name test in
// is_cleanable_registry_location. The registry scan keeps its own list with the same entries: a
// browser added only there would have its hosts reported by the scan but filtered out before
// deletion here.
constexpr std::string_view kBrowserKeys[] = {"Software\\Google\\Chrome", "Software\\Microsoft\\Edge",
                                             "Software\\BraveSoftware\\Brave-Browser", "Software\\Chromium",
                                             "Software\\Vivaldi"};

// `backup` means the run stopped before any registry deletion, `denied` that the backup exists but
// at least one deletion failed, and `done` that no deletion failed. The caller turns the first two
// into failure reasons.
enum class BackupOutcome { done, backup, denied };

// Puts a backslash before each backslash and double quote, as quoted .reg text needs: C:\a becomes
// C:\\a. Used for value names and for data.
std::string escape_reg_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Two lower-case digits per byte, joined by commas: the bytes 1 and 255 give "01,ff". Empty data
// gives an empty text, so the value line then ends right after its colon.
std::string hex_bytes(const std::vector<std::uint8_t>& data) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(fmt::format("{:02x}", data[i]));
  }
  return out;
}

// The text of REG_SZ data when it can be written as a quoted text: valid UTF-16 without
// NUL, CR or LF once trailing NULs are dropped.
std::optional<std::string> plain_reg_text(const std::vector<std::uint8_t>& data) {
  // An odd byte count cannot be whole UTF-16 units. An empty result here is not an error:
  // format_reg_value_line falls back to a hex form that keeps the bytes.
  if (data.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  for (std::size_t i = 0; i < data.size(); i += 2) units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u == u'\0' || u == u'\r' || u == u'\n') return std::nullopt;
    // A high surrogate must be followed by a low one, and the extra step skips that partner. D83D
    // DE00 passes, while D83D 0041 or a low surrogate on its own is refused, because a lone half
    // has no valid UTF-8 form and would not survive the conversion.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return platform::utf8_from_utf16(units.data(), units.size());
}

bool equal_ascii_ci(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

// Value names are matched without regard to ASCII case, as the registry does. The result points
// into `values`, so it is valid only while that list lives unchanged; null means no such value.
const platform::RawValue* find_value(const std::vector<std::pair<std::string, platform::RawValue>>& values,
                                     std::string_view name) {
  for (const auto& [stored, raw] : values) {
    if (equal_ascii_ci(stored, name)) return &raw;
  }
  return nullptr;
}

// One section of the backup file: the key path below HKEY_CURRENT_USER without brackets, and its
// finished name=data lines without line ends.
struct RegGroup {
  std::string key;
  std::vector<std::string> lines;
};

// Adds the key and everything below it, a parent before its subkeys; false on any error
// but a key that does not exist.
bool export_registry_key(const platform::RegistryStore& registry, const std::string& key, std::vector<RegGroup>& groups,
                         bool top) {
  auto values = registry.list_values(Hive::CurrentUser, key);
  // Only the key the walk starts from may be missing, which counts as success with nothing added.
  // A subkey that its parent listed but that can no longer be read makes the whole export fail, so
  // no incomplete backup is written.
  if (!values) return top && values.error().code == settings::ErrorCode::not_found;
  RegGroup group{key, {}};
  for (const auto& [name, raw] : *values) {
    auto line = format_reg_value_line(name, raw.type, raw.bytes);
    if (!line) return false;
    group.lines.push_back(std::move(*line));
  }
  // Added before the walk goes down, which puts the parent first. A key without values still gets
  // its section, so importing the file recreates it.
  groups.push_back(std::move(group));
  auto subkeys = registry.list_subkeys(Hive::CurrentUser, key);
  if (!subkeys) return false;
  for (const std::string& sub : *subkeys) {
    if (!export_registry_key(registry, fmt::format("{}\\{}", key, sub), groups, false)) return false;
  }
  return true;
}

std::string reg_file_bytes(const std::vector<RegGroup>& groups) {
  std::string text(kRegHeader);
  text.append("\r\n");
  for (const RegGroup& group : groups) {
    text.append("\r\n[HKEY_CURRENT_USER\\").append(group.key).append("]\r\n");
    for (const std::string& line : group.lines) text.append(line).append("\r\n");
  }
  std::vector<std::uint8_t> wide = platform::utf16le_bytes(text);
  // The bytes FF FE mark the file as little-endian UTF-16, matching the conversion of the text
  // above. They are added after that conversion because they are raw bytes, not characters of the
  // text.
  std::string bytes = "\xff\xfe";
  bytes.append(reinterpret_cast<const char*>(wide.data()), wide.size());
  return bytes;
}

// Formats in the machine's local time zone. A result that does not fit the 64-byte buffer makes
// strftime return 0, which gives an empty text.
std::string local_time(std::time_t when, std::string_view pattern) {
  std::tm parts{};
  localtime_r(&when, &parts);
  char buffer[64];
  std::size_t length = std::strftime(buffer, sizeof buffer, std::string(pattern).c_str(), &parts);
  return std::string(buffer, length);
}

// Writes the backup under a name no earlier run took, so a backup is never replaced.
std::optional<fs::path> write_backup(const fs::path& folder, std::time_t now, const std::string& bytes) {
  if (auto made = settings::create_private_folders(folder); !made) return std::nullopt;
  std::string stem = fmt::format("registry-{}", local_time(now, "%Y%m%d-%H%M%S"));
  // Tries registry-<time>.reg, then registry-<time>-2.reg and so on up to -999, so two runs within
  // one second get separate files. A name whose state cannot be read is skipped like one that is
  // taken, and a failed write moves on to the next number.
  for (int n = 1; n < 1000; ++n) {
    fs::path target = folder / (n == 1 ? stem + ".reg" : fmt::format("{}-{}.reg", stem, n));
    if (lstat_type(target) != fs::file_type::not_found) continue;
    if (write_new_file(target, bytes)) return target;
  }
  return std::nullopt;
}

// Works in two passes. The first turns the traces into backup sections without changing the
// registry, the second deletes them after the file is on disk. Each early return lies before the
// second pass, so a `backup` outcome leaves the registry as it was. `written` receives the path of
// the file, or stays empty.
BackupOutcome backup_and_delete_registry(const platform::RegistryStore& registry, const std::vector<RegistryTrace>& traces,
                                         const fs::path& folder, std::time_t now, std::optional<fs::path>& written) {
  std::vector<RegGroup> groups;
  for (const RegistryTrace& trace : traces) {
    if (trace.kind() == RegistryTrace::Kind::WholeKey) {
      if (!export_registry_key(registry, trace.key, groups, true)) return BackupOutcome::backup;
      continue;
    }
    auto values = registry.list_values(Hive::CurrentUser, trace.key);
    if (!values) {
      if (values.error().code == settings::ErrorCode::not_found) continue;
      return BackupOutcome::backup;
    }
    const platform::RawValue* raw = find_value(*values, *trace.name);
    // A value that has gone since the scan needs no backup line, and the second pass accepts
    // not_found for it.
    if (raw == nullptr) continue;
    auto line = format_reg_value_line(*trace.name, raw->type, raw->bytes);
    if (!line) return BackupOutcome::backup;
    RegGroup* group = nullptr;
    // Values of one key share a section: two variables under Environment give one header with two
    // lines. The pointer is used before `groups` can grow again, which could move its elements.
    for (RegGroup& existing : groups) {
      if (existing.key == trace.key) group = &existing;
    }
    if (group == nullptr) group = &groups.emplace_back(RegGroup{trace.key, {}});
    group->lines.push_back(std::move(*line));
  }
  // When the traces have all vanished in the meantime, `groups` is empty and the file holds just
  // the header; the run still counts as backed up.
  written = write_backup(folder, now, reg_file_bytes(groups));
  if (!written) return BackupOutcome::backup;
  bool denied = false;
  bool environment_changed = false;
  for (const RegistryTrace& trace : traces) {
    // The location test is repeated right before the deletion, so this function does not depend on
    // its caller having filtered the traces.
    if (!is_cleanable_registry_location(trace)) continue;
    std::expected<void, settings::AppError> done =
        trace.kind() == RegistryTrace::Kind::WholeKey ? registry.delete_key_tree(Hive::CurrentUser, trace.key)
                                                      : registry.delete_value(Hive::CurrentUser, trace.key, *trace.name);
    // An entry that is already gone counts as deleted. Any other error is remembered, and the loop
    // goes on so that one refusal does not keep the remaining traces in place.
    if (!done && done.error().code != settings::ErrorCode::not_found) {
      denied = true;
      continue;
    }
    if (trace.kind() == RegistryTrace::Kind::Value && trace.key == "Environment") environment_changed = true;
  }
  // Programs started later read the user's variables afresh; nothing listens for a notice here.
  if (environment_changed) log::write(log::Level::Debug, kLocalClaudeLog, "WM_SETTINGCHANGE Environment");
  return denied ? BackupOutcome::denied : BackupOutcome::done;
}

// Wording for the record file; the answer to the caller carries the short codes instead. The last
// line serves "remaining" and any code not listed, so a new reason needs its own row to be told
// apart.
std::string_view reason_text(std::string_view reason) {
  if (reason == "missing") return "已不存在";
  if (reason == "uninstall") return "卸载未完成";
  if (reason == "denied") return "被占用或无权限";
  if (reason == "aborted") return "已取消";
  if (reason == "backup") return "注册表备份失败";
  return "仍有残留";
}

// Names the program to close when an item has no owner of its own. Any process not listed is shown
// as a JetBrains IDE.
std::string editor_name(std::string_view process) {
  if (process == "code") return "VS Code";
  if (process == "code-insiders") return "VS Code Insiders";
  if (process == "cursor") return "Cursor";
  if (process == "windsurf") return "Windsurf";
  if (process == "codium") return "VSCodium";
  return "JetBrains IDE";
}

// A row's name ".exe" also stands for the same program without the suffix.
bool process_running(const std::vector<std::string>& running, std::string_view name) {
  // `running` must already be in lower case, since only the wanted name is converted here.
  // "Claude.exe" matches the images "claude.exe" and "claude", but a row named "claude" does not
  // match "claude.exe".
  std::string lower = ascii_lower(name);
  for (const std::string& image : running) {
    if (image == lower) return true;
    if (lower.ends_with(".exe") && image == std::string_view(lower).substr(0, lower.size() - 4)) return true;
  }
  return false;
}

// Visits browser profile items first, then desktop, then command-line items. The visitor gets
// references into the scan, which lets find_item hand out pointers.
template <typename Visit>
void each_item(ClaudeTraceScan& scan, Visit visit) {
  for (BrowserScan& browser : scan.browsers) {
    for (BrowserProfile& profile : browser.profiles) {
      for (LocalClaudeItem& item : profile.items) visit(item);
    }
  }
  for (LocalClaudeItem& item : scan.desktop) visit(item);
  for (LocalClaudeItem& item : scan.cli) visit(item);
}

// The first item with the id wins, and null means the scan has none. The pointer refers into
// `scan`, so it must not outlive it or a change to its lists.
LocalClaudeItem* find_item(ClaudeTraceScan& scan, std::string_view id) {
  LocalClaudeItem* found = nullptr;
  each_item(scan, [&](LocalClaudeItem& item) {
    if (found == nullptr && item.id == id) found = &item;
  });
  return found;
}

// A path lies inside another when it continues it past a separator.
bool lies_inside(const fs::path& path, const fs::path& other) {
  std::string text = path.string();
  std::string prefix = other.string();
  // The added separator keeps siblings apart: /a/bc does not lie inside /a/b. It also means a path
  // never lies inside itself, which the trash step relies on because it compares each path with a
  // list that contains it.
  if (!prefix.ends_with('/')) prefix.push_back('/');
  return text.starts_with(prefix);
}

// An uninstaller is run only from the install folder the scan looked in, reached without
// links and owned by this user or root: its path could otherwise come from anywhere.
bool trusted_uninstaller(const ScanEnvironment& env, const fs::path& program) {
  const std::pair<const std::optional<fs::path>*, std::string_view> folders[] = {
      {&env.local_app_data, "AnthropicClaude"}, {&env.local_app_data, "Programs/Claude"}, {&env.program_files, "Claude"}};
  for (const auto& [base, rel] : folders) {
    if (!*base) continue;
    fs::path folder = join_relative(**base, rel);
    // The program must sit directly in one of the three folders; one in a subfolder is passed
    // over. Once a folder matches, its checks decide alone and no later row is tried.
    if (program.parent_path() != folder) continue;
    std::optional<fs::path> root = folder;
    if (path_status(*base, rel, true) != TraceStatus::found) return false;
    if (path_status(root, program.filename().string(), false) != TraceStatus::found) return false;
    return owned_by_user_or_root(program);
  }
  return false;
}

json::Value text_array(const std::vector<std::string>& texts) {
  json::Array list;
  for (const std::string& text : texts) list.emplace_back(text);
  return list;
}

// Falls back to the id when the label is absent, is not a text or is empty, so a record line
// always names something.
std::string label_for(const json::Object& labels, const std::string& id) {
  const json::Value* label = labels.find(id);
  return label != nullptr && label->is_string() && !label->as_string().empty() ? label->as_string() : id;
}

}  // namespace

// Builds one name=data line: quoted text, dword, plain hex, or hex with the type number in
// brackets. An empty result means the value cannot be written faithfully; the callers then give up
// the backup, and with it the deletion.
std::optional<std::string> format_reg_value_line(std::string_view name, std::uint32_t type,
                                                 const std::vector<std::uint8_t>& data) {
  if (type > 11) return std::nullopt;
  // A line break in a name would end the line early and break every line after it.
  if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
  // An empty name is the key's default value, which the format writes as an unquoted @.
  std::string line = name.empty() ? std::string("@") : fmt::format("\"{}\"", escape_reg_text(name));
  line.push_back('=');
  if (type == 1) {
    if (auto text = plain_reg_text(data)) {
      line.append("\"").append(escape_reg_text(*text)).append("\"");
      return line;
    }
  }
  if (type == 4 && data.size() == 4) {
    // The lowest byte comes first: 10 27 00 00 gives dword:00002710. The cast keeps a high last
    // byte from being shifted into the sign bit of an int. A value of this type with another
    // length falls through to the general hex form.
    std::uint32_t value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    line.append(fmt::format("dword:{:08x}", value));
    return line;
  }
  if (type == 3) {
    line.append("hex:").append(hex_bytes(data));
    return line;
  }
  if ((type == 1 || type == 2) && data.size() % 2 == 0) {
    // Text is kept as read: without the NULs that end it.
    std::size_t end = data.size();
    while (end >= 2 && data[end - 1] == 0 && data[end - 2] == 0) end -= 2;
    line.append(fmt::format("hex({:x}):", type)).append(hex_bytes({data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end)}));
    return line;
  }
  // Takes what the forms above left over, with the bytes unchanged. The type is printed in
  // hexadecimal, so type 11 gives hex(b):.
  line.append(fmt::format("hex({:x}):", type)).append(hex_bytes(data));
  return line;
}

// The allow list for registry deletions, covering single values in three fixed keys and whole keys
// in three kinds of place. A trace the scan reports but this refuses is neither backed up nor
// deleted.
bool is_cleanable_registry_location(const RegistryTrace& trace) {
  if (trace.name) {
    if (trace.name->empty()) return false;
    return trace.key == "Environment" || trace.key == "Software\\Microsoft\\Windows\\CurrentVersion\\Run" ||
           trace.key == "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
  }
  std::string_view key = trace.key;
  if (equal_ascii_ci(key, "Software\\Classes\\claude")) return true;
  constexpr std::string_view kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  if (key.starts_with(kUninstall)) {
    std::string_view rest = key.substr(kUninstall.size());
    // Exactly one level below Uninstall is accepted. The bare parent or a deeper path is refused,
    // because delete_key_tree on the parent would take the entries of other programs with it.
    return !rest.empty() && rest.find('\\') == std::string_view::npos;
  }
  for (std::string_view browser : kBrowserKeys) {
    std::string prefix = std::string(browser) + "\\NativeMessagingHosts\\";
    if (!key.starts_with(prefix)) continue;
    std::string_view rest = key.substr(prefix.size());
    return rest.find('\\') == std::string_view::npos && ascii_lower(rest).starts_with("com.anthropic.");
  }
  return false;
}

std::vector<std::string> remove_package_command(std::string_view system_root, std::string_view family) {
  // The package name is the part before the first underscore: Claude_abc gives Claude. The full
  // family is still compared in the script, since several families can share a name.
  std::string_view name = family.substr(0, family.find('_'));
  // Doubled braces are fmt's way to write one literal brace. The script exits with 3 when no
  // package matches, so "nothing found" differs from a successful removal.
  std::string script = fmt::format(
      "$ErrorActionPreference='Stop'; $found=@(Get-AppxPackage -Name '{}' | Where-Object {{ $_.PackageFamilyName -eq '{}' "
      "-and $_.Publisher -like 'CN=\"Anthropic, PBC\"*' }}); if (-not $found) {{ exit 3 }}; $found | Remove-AppxPackage",
      name, family);
  std::string program(system_root);
  if (!program.empty() && program.back() != '\\') program.push_back('\\');
  program.append("System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  return {program, "-NoProfile", "-NonInteractive", "-Command", script};
}

CleanupServices machine_cleanup_services(ProcessLister processes) {
  CleanupServices services;
  services.sources = machine_scan_sources();
  services.processes = std::move(processes);
  services.run_uninstaller = [](const fs::path& program, const std::vector<std::string>& arguments) {
    sys::Command command;
    command.program = program.string();
    command.args = arguments;
    // The run is limited to 180 seconds. A program that cannot be run or ends with a code other
    // than 0 counts as a failed uninstall.
    auto ran = platform::run_command(command, std::nullopt, false, std::chrono::seconds(180));
    return ran.has_value() && ran->exit_code == 0;
  };
  services.now = [] { return std::time(nullptr); };
  return services;
}

json::Value clean_local_claude(const CleanupServices& services, const std::vector<std::string>& ids,
                               const json::Object& labels) {
  // 1. A fresh scan without sizes.
  ScanEnvironment environment = scan_claude_registry(services.sources);
  ClaudeTraceScan scan = scan_claude_browser_data(environment, read_default_browser(services.sources), false);

  // 2. The chosen items; the rest are already gone.
  std::map<std::string, std::string, std::less<>> reasons;
  // These pointers refer into `scan`, which must stay alive and keep its lists unchanged until the
  // registry step is done.
  std::vector<LocalClaudeItem*> chosen;
  for (const std::string& id : ids) {
    LocalClaudeItem* item = find_item(scan, id);
    if (item != nullptr && item->clear()) {
      chosen.push_back(item);
    } else {
      reasons[id] = "missing";
    }
  }

  // 3. Programs that own a chosen trace must not run.
  std::vector<std::string> blocked;
  auto block = [&blocked](std::string name) {
    if (!contains_str(blocked, name)) blocked.push_back(std::move(name));
  };
  // Without a process list nobody can tell whether an owner is running. The last branch then
  // assumes the worst and blocks for each chosen item that names a process.
  auto running = services.processes ? services.processes() : std::unexpected(std::string("no process list"));
  if (running) {
    std::vector<std::string> images;
    for (const std::string& image : *running) images.push_back(ascii_lower(image));
    for (const LocalClaudeItem* item : chosen) {
      for (const std::string& process : item->processes) {
        if (process_running(images, process)) block(item->owner.empty() ? editor_name(process) : item->owner);
      }
    }
  } else {
    for (const LocalClaudeItem* item : chosen) {
      if (!item->processes.empty()) block(item->owner.empty() ? "相关编辑器" : item->owner);
    }
  }

  // 4. Refused as a whole: nothing changes, nothing is recorded.
  if (!blocked.empty()) {
    replace_open_locations_from(scan);
    return json::Object{{"report", build_local_claude_report(scan)},
                        {"blocked", text_array(blocked)},
                        {"cleared", json::Array{}},
                        {"failed", json::Array{}},
                        {"backup", json::Value(false)}};
  }

  // 5. Uninstallers.
  for (const LocalClaudeItem* item : chosen) {
    for (const UninstallAction& action : item->uninstall_actions) {
      bool ok = false;
      if (action.kind == UninstallAction::Kind::RunUninstaller && trusted_uninstaller(environment, action.program)) {
        ok = services.run_uninstaller && services.run_uninstaller(action.program, action.arguments);
      }
      // A package removal has no form on this platform: the item keeps its package.
      if (!ok) {
        // The first failed action ends this item's uninstallers, but its files and registry traces
        // are still handled below. A later failure there replaces this reason.
        reasons[item->id] = "uninstall";
        break;
      }
    }
  }

  // 6. Files and folders to the trash, each once.
  std::vector<fs::path> collected;
  for (const LocalClaudeItem* item : chosen) {
    for (const ItemPath& path : item->paths) collected.push_back(path.path);
  }
  std::time_t now = services.now ? services.now() : std::time(nullptr);
  for (const LocalClaudeItem* item : chosen) {
    bool denied = false;
    for (const ItemPath& path : item->paths) {
      bool nested = false;
      // A path inside another chosen one travels with it: with .claude and .claude/backups both
      // chosen, just .claude is moved. The comparison spans the items, so the outer path may
      // belong to a different one.
      for (const fs::path& other : collected) nested = nested || lies_inside(path.path, other);
      if (nested) continue;
      if (!environment.trash_home) {
        denied = true;
        continue;
      }
      if (move_to_trash(path.path, *environment.trash_home, now) == TrashResult::denied) denied = true;
    }
    if (denied) reasons[item->id] = "denied";
  }

  // 7. Registry traces: backed up first, deleted only when the backup is written.
  bool backup = false;
  std::optional<fs::path> backup_file;
  {
    std::vector<RegistryTrace> traces;
    for (const LocalClaudeItem* item : chosen) {
      for (const RegistryTrace& trace : item->registry_traces) {
        if (is_cleanable_registry_location(trace)) traces.push_back(trace);
      }
    }
    if (!traces.empty() && services.sources.registry && environment.data_dir) {
      BackupOutcome outcome = backup_and_delete_registry(*services.sources.registry, traces,
                                                         join_relative(*environment.data_dir, kBackupFolder), now, backup_file);
      backup = outcome != BackupOutcome::backup;
      if (outcome != BackupOutcome::done) {
        for (const LocalClaudeItem* item : chosen) {
          // The outcome covers the batch, not single traces, so each chosen item with registry
          // traces gets the reason. Step 10 drops it again for items the final scan no longer
          // finds.
          if (!item->registry_traces.empty()) reasons[item->id] = outcome == BackupOutcome::backup ? "backup" : "denied";
        }
      }
    } else if (!traces.empty()) {
      for (const LocalClaudeItem* item : chosen) {
        if (!item->registry_traces.empty()) reasons[item->id] = "backup";
      }
    }
  }

  // 8. Claude folders left empty.
  ScanEnvironment after = scan_claude_registry(services.sources);
  // Order matters: .claude/backups comes before .claude, so a parent left with just that empty
  // child becomes empty itself in time for its own turn.
  const std::pair<const std::optional<fs::path>*, std::string_view> empty_folders[] = {
      {&after.user_profile, ".claude/backups"},
      {&after.user_profile, ".claude"},
      {&after.user_profile, ".local/share/claude"},
      {&after.user_profile, ".npm-global/lib/node_modules/@anthropic-ai"},
      {&after.user_profile, ".local/lib/node_modules/@anthropic-ai"},
      {&after.app_data, "Claude"},
      {&after.app_data, "Claude-NativeHost"},
      {&after.local_app_data, "Claude-Data"},
      {&after.local_app_data, "Claude"},
      {&after.local_app_data, "Claude-3p"},
      {&after.local_app_data, "AnthropicClaude"},
      {&after.cache_home, "claude-cli-nodejs"},
  };
  for (const auto& [base, rel] : empty_folders) {
    if (path_status(*base, rel, true) != TraceStatus::found) continue;
    fs::path folder = join_relative(**base, rel);
    std::error_code error;
    // remove does not descend, so a folder that gained a file after the check stays. Errors are
    // dropped on purpose of the overload used, and a leftover empty folder does not fail the run.
    if (fs::is_empty(folder, error) && !error) fs::remove(folder, error);
  }

  // 9. What is really gone.
  ClaudeTraceScan final_scan = scan_claude_browser_data(after, read_default_browser(services.sources), true);

  // 10. Outcome per id.
  std::vector<std::string> cleared;
  json::Array failed;
  std::vector<std::pair<std::string, std::string>> failures;
  for (const std::string& id : ids) {
    LocalClaudeItem* item = find_item(final_scan, id);
    bool still_found = item != nullptr && item->status == TraceStatus::found;
    auto reason = reasons.find(id);
    std::optional<std::string> failure;
    // A recorded reason counts only if the final scan still finds the item: "denied" on an item
    // that is gone ends as cleared. "missing" is the exception and stays a failure. An item still
    // found without a recorded reason becomes "remaining".
    if (reason != reasons.end()) {
      if (still_found || reason->second == "missing") failure = reason->second;
    } else if (still_found) {
      failure = "remaining";
    }
    if (failure) {
      failures.emplace_back(id, *failure);
      failed.push_back(json::Object{{"id", json::Value(id)}, {"reason", json::Value(*failure)}});
    } else {
      cleared.push_back(id);
    }
  }

  // 11. Log.
  log::info(kLocalClaudeLog, fmt::format("环境清理：已清除 {} 项，{} 项未清除", cleared.size(), failures.size()));

  // 12. Record.
  bool recorded = false;
  if (after.data_dir) {
    std::string text = local_time(now, "%Y-%m-%d %H:%M:%S");
    text.append(fmt::format(" 已清除 {} 项", cleared.size()));
    if (!failures.empty()) text.append(fmt::format("，{} 项未清除", failures.size()));
    if (backup_file) text.append(fmt::format("；注册表备份 {}", backup_file->filename().string()));
    text.append("\r\n");
    for (const std::string& id : cleared) text.append(fmt::format("  已清除 {}\r\n", label_for(labels, id)));
    for (const auto& [id, reason] : failures) {
      text.append(fmt::format("  未清除 {}（{}）\r\n", label_for(labels, id), reason_text(reason)));
    }
    fs::path folder = join_relative(*after.data_dir, kBackupFolder);
    // A record that cannot be written leads to a warning in the log and leaves the outcome per id
    // unchanged.
    recorded = settings::create_private_folders(folder).has_value() && append_to_file(folder / "records.log", text);
  }
  if (!recorded) log::warning(kLocalClaudeLog, "环境清理：清除记录未写入");

  // 13. The record file may be new.
  if (!final_scan.records && path_status(after.data_dir, "backups/local-claude/records.log", false) == TraceStatus::found) {
    // The final scan ran before step 12, so on the first recorded run it could not have seen the
    // file.
    final_scan.records = join_relative(*after.data_dir, "backups/local-claude/records.log");
  }

  // 14. Answer.
  replace_open_locations_from(final_scan);
  return json::Object{{"report", build_local_claude_report(final_scan)},
                      {"blocked", json::Array{}},
                      {"cleared", text_array(cleared)},
                      {"failed", std::move(failed)},
                      {"backup", json::Value(backup)}};
}

}  // namespace tarvel::clients
