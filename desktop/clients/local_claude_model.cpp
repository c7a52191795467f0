/*
 * Holds a fixed table of browsers, looks paths up on disk without following links, and turns the
 * items and the environment of a scan into JSON and back. One distinction runs through all of it:
 * found, missing, and unknown for what could not be determined. The add functions put that status
 * and what was found into an item, and measure_item_size later adds up the paths gathered there.
 * An item has two JSON forms: item_to_json keeps what item_from_json needs to rebuild it, while
 * report_item_json gives a shorter summary without paths.
 */
#include "desktop/clients/local_claude_model.h"

#include <array>
#include <system_error>

#include "common/log/log.h"

namespace tarvel::clients {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 1> kChrome{"chrome"};
constexpr std::array<std::string_view, 1> kEdge{"msedge"};
constexpr std::array<std::string_view, 1> kBrave{"brave"};
constexpr std::array<std::string_view, 1> kVivaldi{"vivaldi-bin"};
constexpr std::array<std::string_view, 1> kChromium{"chromium"};
constexpr std::array<std::string_view, 1> k360X{"360chromex.exe"};
constexpr std::array<std::string_view, 1> k360{"360chrome.exe"};
constexpr std::array<std::string_view, 1> k360Se{"360se.exe"};
constexpr std::array<std::string_view, 1> kQq{"qqbrowser.exe"};
constexpr std::array<std::string_view, 1> kFirefox{"firefox"};

// Keys must stay unique, since find_browser returns the first row that matches. The Firefox row
// alone starts from the user profile and has the last flag set. Folder texts use forward slashes,
// the only separator split_relative knows.
const std::array<BrowserDef, 10> kBrowsers{{
    {"chrome", "Chrome", "google-chrome", kChrome, BrowserBase::app_data, false},
    {"edge", "Edge", "microsoft-edge", kEdge, BrowserBase::app_data, false},
    {"brave", "Brave", "BraveSoftware/Brave-Browser", kBrave, BrowserBase::app_data, false},
    {"vivaldi", "Vivaldi", "vivaldi", kVivaldi, BrowserBase::app_data, false},
    {"chromium", "Chromium", "chromium", kChromium, BrowserBase::app_data, false},
    {"360chromex", "360 极速浏览器 X", "360ChromeX/Chrome/User Data", k360X, BrowserBase::local_app_data, false},
    {"360chrome", "360 极速浏览器", "360Chrome/Chrome/User Data", k360, BrowserBase::local_app_data, false},
    {"360se", "360 安全浏览器", "360se6/User Data", k360Se, BrowserBase::app_data, false},
    {"qqbrowser", "QQ 浏览器", "Tencent/QQBrowser/User Data", kQq, BrowserBase::local_app_data, false},
    {"firefox", "Firefox", ".mozilla/firefox", kFirefox, BrowserBase::user_profile, true},
}};

// The parts are views into the caller's text, which must outlive them. Empty parts are kept, so
// "a//b" gives "a", "" and "b", and an empty text gives one empty part; path_status needs them to
// refuse such input.
std::vector<std::string_view> split_relative(std::string_view relative) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t slash = relative.find('/');
    // With no slash left the count is npos and substr takes the whole rest, so the last part is
    // stored before the loop ends.
    parts.push_back(relative.substr(0, slash));
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return parts;
}

// The kind of one existing path read without following a link.
TraceStatus judge(const fs::path& path, bool expect_directory, bool last) {
  auto type = lstat_type(path);
  if (!type) return TraceStatus::unknown;
  if (*type == fs::file_type::not_found) return TraceStatus::missing;
  // A link is neither followed nor called missing: something is there, but what it leads to is not
  // looked at.
  if (*type == fs::file_type::symlink) return TraceStatus::unknown;
  bool is_directory = *type == fs::file_type::directory;
  // A part in the middle that is no directory cannot have anything below it, so the full path is
  // missing.
  if (!last) return is_directory ? TraceStatus::found : TraceStatus::missing;
  // The wrong kind counts as missing, such as a folder where a file is expected. With
  // expect_directory false, everything that is neither a directory nor a link passes, not just
  // regular files.
  return is_directory == expect_directory ? TraceStatus::found : TraceStatus::missing;
}

// An empty list becomes an empty array, never null; environment_to_json uses null for a list that
// was not obtained.
json::Value text_list(const std::vector<std::string>& texts) {
  json::Array list;
  for (const auto& text : texts) list.emplace_back(text);
  return list;
}

// Absent, non-array and empty input all give an empty list, and elements that are not strings are
// dropped. A caller that must tell absent from empty has to check before calling.
std::vector<std::string> texts_of(const json::Value* value) {
  std::vector<std::string> texts;
  if (value == nullptr || !value->is_array()) return texts;
  for (const auto& element : value->as_array()) {
    if (element.is_string()) texts.push_back(element.as_string());
  }
  return texts;
}

// open_from_json compares against these same words, so a change here must be made there too.
std::string_view open_kind_text(OpenKind kind) {
  switch (kind) {
    case OpenKind::file: return "file";
    case OpenKind::directory: return "directory";
    case OpenKind::apps_settings: return "apps";
    case OpenKind::environment_variables: return "environment";
  }
  return "file";
}

json::Value open_to_json(const OpenLocation& open) {
  json::Object object{{"kind", json::Value(open_kind_text(open.kind))}};
  if (open.kind == OpenKind::file || open.kind == OpenKind::directory) object.push_back("path", open.path.string());
  return object;
}

// The word "file" is not tested: it and every unknown word leave the kind that OpenLocation starts
// with. Only a missing or non-text kind makes the whole location absent.
std::optional<OpenLocation> open_from_json(const json::Value* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const json::Value* kind = value->get("kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  OpenLocation open;
  if (kind->as_string() == "directory") open.kind = OpenKind::directory;
  if (kind->as_string() == "apps") open.kind = OpenKind::apps_settings;
  if (kind->as_string() == "environment") open.kind = OpenKind::environment_variables;
  if (const json::Value* path = value->get("path"); path != nullptr && path->is_string()) open.path = path->as_string();
  return open;
}

// Absent or of another type reads as false, so a flag like clearable is on only when the JSON
// holds a real true.
bool bool_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member != nullptr && member->is_bool() && member->as_bool();
}

// An empty result can mean absent, not a string, or really empty; use this only where the three
// may be treated alike.
std::string text_of(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// An unset path becomes null, which path_of reads back as unset because null is not a string.
json::Value optional_path(const std::optional<fs::path>& path) {
  return path ? json::Value(path->string()) : json::Value();
}

std::optional<fs::path> path_of(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return fs::path(member->as_string());
}

json::Value trace_list(const std::vector<RegistryTrace>& traces) {
  json::Array list;
  for (const auto& trace : traces) list.push_back(trace_to_json(trace));
  return list;
}

// An entry without a text key is dropped and the rest are kept.
std::vector<RegistryTrace> traces_of(const json::Value* value) {
  std::vector<RegistryTrace> traces;
  if (value == nullptr || !value->is_array()) return traces;
  for (const auto& element : value->as_array()) {
    if (auto trace = trace_from_json(element)) traces.push_back(std::move(*trace));
  }
  return traces;
}

}  // namespace

// These words are the stored form as well, so parse_status must accept exactly the same ones.
std::string_view status_text(TraceStatus status) {
  switch (status) {
    case TraceStatus::found: return "found";
    case TraceStatus::unknown: return "unknown";
    case TraceStatus::missing: return "missing";
  }
  return "missing";
}

std::optional<TraceStatus> parse_status(std::string_view text) {
  if (text == "found") return TraceStatus::found;
  if (text == "unknown") return TraceStatus::unknown;
  if (text == "missing") return TraceStatus::missing;
  return std::nullopt;
}

// Being found is not enough: an item with no path, uninstall action or registry trace has nothing
// to remove and gives false. The optional and opt_in flags have no say here.
bool LocalClaudeItem::clear() const {
  return status == TraceStatus::found && clearable &&
         (!paths.empty() || !uninstall_actions.empty() || !registry_traces.empty());
}

std::span<const BrowserDef> browser_table() { return kBrowsers; }

// The match is exact, so "chrome" is found but the display name "Chrome" is not. The pointer leads
// into the static table and needs no freeing.
const BrowserDef* find_browser(std::string_view key) {
  for (const BrowserDef& row : kBrowsers) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// Only for keys that must be in the table: an unknown one goes to fatal, and the dereference below
// counts on fatal not returning. Use find_browser where a key may be unknown.
const BrowserDef& known_browser_name(std::string_view key) {
  const BrowserDef* row = find_browser(key);
  if (row == nullptr) fatal("known browser");
  return *row;
}

// Gives the type of the path itself, not_found when nothing is there, or no value when the answer
// could not be obtained, for example for lack of permission. Callers must keep the last two apart.
std::optional<fs::file_type> lstat_type(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(path, error);
  // Tested before the error, because a missing path can come back with both this type and an error
  // code set.
  if (status.type() == fs::file_type::not_found) return fs::file_type::not_found;
  if (error) {
    // not_a_directory means that a file sits where the path needs a folder, so the path cannot
    // exist.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return fs::file_type::not_found;
    return std::nullopt;
  }
  return status.type();
}

// An empty relative text must return early: split_relative would give one empty part, and
// appending that adds a trailing slash. Parts such as ".." are not refused here; add_path joins
// only after path_status has done so.
fs::path join_relative(const fs::path& base, std::string_view relative) {
  fs::path joined = base;
  if (relative.empty()) return joined;
  for (std::string_view part : split_relative(relative)) joined /= fs::path(std::string(part));
  return joined;
}

// Walks down one part at a time so that a link in the middle is noticed, which a single look at
// the full path would miss. With base /home/u and ".config/x" it judges /home/u/.config as a
// directory, then /home/u/.config/x as the expected kind. The base itself is judged only when the
// relative text is empty.
TraceStatus path_status(const std::optional<fs::path>& base, std::string_view relative, bool expect_directory) {
  if (!base) return TraceStatus::unknown;
  if (relative.empty()) return judge(*base, expect_directory, true);
  std::vector<std::string_view> parts = split_relative(relative);
  fs::path walked = *base;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // Refuses text that could leave the base or name something else than it shows; "a//b" and a
    // leading slash fail through their empty part. A zero byte would end the name early in the
    // system call, so a different path would be looked at.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return TraceStatus::unknown;
    }
    walked /= fs::path(std::string(part));
    TraceStatus status = judge(walked, expect_directory, i + 1 == parts.size());
    // The first part that is not found settles the answer; nothing below it is read.
    if (status != TraceStatus::found) return status;
  }
  return TraceStatus::found;
}

// Does not look at the disk, so the caller must already know that the path exists. The first path
// added becomes the place to open unless one is set; later ones only extend the list, and
// duplicates are not filtered.
void add_found_path(LocalClaudeItem& item, const fs::path& path, bool directory) {
  item.status = TraceStatus::found;
  if (!item.open) item.open = OpenLocation{directory ? OpenKind::directory : OpenKind::file, path};
  item.paths.push_back(ItemPath{path, directory});
}

void add_path(LocalClaudeItem& item, const std::optional<fs::path>& base, std::string_view relative, bool directory) {
  TraceStatus status = path_status(base, relative, directory);
  // A found status also proves that base is set, since path_status gives unknown without one; the
  // dereference below depends on that.
  if (status == TraceStatus::found) {
    add_found_path(item, join_relative(*base, relative), directory);
  } else {
    item.merge(status);
  }
}

// A null pointer means the traces could not be read and counts as unknown. An empty list means
// they were read and there were none, so the item stays as it is.
void add_registry_traces(LocalClaudeItem& item, const std::vector<RegistryTrace>* traces) {
  if (traces == nullptr) {
    item.merge(TraceStatus::unknown);
    return;
  }
  if (traces->empty()) return;
  item.status = TraceStatus::found;
  item.registry_traces.insert(item.registry_traces.end(), traces->begin(), traces->end());
}

// A gap in the listing outweighs a match: even with matched true the answer is unknown if the
// folder was not read in full.
TraceStatus FolderListing::report(bool matched) const {
  if (failed || over_limit || incomplete) return TraceStatus::unknown;
  return matched ? TraceStatus::found : TraceStatus::missing;
}

// The limit counts every entry, also those that wanted turns down. With a limit of 3 and four
// entries, the first three are handled and the fourth sets over_limit. An empty wanted function
// accepts all names.
FolderListing list_folder(const fs::path& folder, std::size_t limit, const std::function<bool(std::string_view)>& wanted) {
  FolderListing listing;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // A folder that does not exist ends up here too, so callers see failed rather than an empty
  // listing.
  if (error) {
    listing.failed = true;
    return listing;
  }
  std::size_t seen = 0;
  // A failed increment turns the iterator into the end one, so the loop stops as if finished; only
  // the check after it tells the two apart.
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (++seen > limit) {
      listing.over_limit = true;
      return listing;
    }
    FolderEntry entry;
    entry.name = it->path().filename().string();
    // Unwanted entries are listed by name alone, without asking for their type. Their directory
    // and file flags therefore say nothing, and an unwanted link does not make the listing
    // incomplete.
    if (wanted && !wanted(entry.name)) {
      listing.entries.push_back(std::move(entry));
      continue;
    }
    std::error_code kind_error;
    fs::file_status status = it->symlink_status(kind_error);
    // A wanted entry that is a link or cannot be read is left out of the list, and incomplete
    // records that it was there, which turns report into unknown.
    if (kind_error || status.type() == fs::file_type::symlink) {
      listing.incomplete = true;
      continue;
    }
    entry.directory = status.type() == fs::file_type::directory;
    entry.file = status.type() == fs::file_type::regular;
    listing.entries.push_back(std::move(entry));
  }
  if (error) listing.failed = true;
  return listing;
}

// Adds up file lengths with a stack of folders instead of recursion, so deep trees do not use up
// the call stack. The entry limit is shared by all paths of the item, and a path inside another
// listed one is counted twice.
void measure_item_size(LocalClaudeItem& item) {
  constexpr std::size_t kEntryLimit = 200000;
  std::uint64_t size = 0;
  bool partial = false;
  std::vector<fs::path> stack;
  for (const ItemPath& path : item.paths) {
    std::error_code error;
    auto type = lstat_type(path.path);
    // A path that has gone since the scan makes the sum partial; a link is skipped without that,
    // as its target is not part of the item.
    if (!type || *type == fs::file_type::not_found) {
      partial = true;
      continue;
    }
    if (*type == fs::file_type::symlink) continue;
    if (*type == fs::file_type::directory) {
      stack.push_back(path.path);
    } else if (*type == fs::file_type::regular) {
      auto length = fs::file_size(path.path, error);
      if (error) partial = true; else size += length;
    }
  }
  std::size_t entries = 0;
  // Exactly 200000 entries are still measured in full. Number 200001 sets partial and breaks the
  // inner loop, and the count then also fails this test, so folders left on the stack are not
  // read.
  while (!stack.empty() && entries <= kEntryLimit) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
      partial = true;
      continue;
    }
    for (fs::directory_iterator end; it != end; it.increment(error)) {
      if (++entries > kEntryLimit) {
        partial = true;
        break;
      }
      // Kept apart from error, which belongs to the iterator: one unreadable entry marks the sum
      // partial and the walk goes on.
      std::error_code kind_error;
      fs::file_status status = it->symlink_status(kind_error);
      if (kind_error) {
        partial = true;
        continue;
      }
      if (status.type() == fs::file_type::symlink) continue;
      if (status.type() == fs::file_type::directory) {
        stack.push_back(it->path());
      } else if (status.type() == fs::file_type::regular) {
        auto length = it->file_size(kind_error);
        if (kind_error) partial = true; else size += length;
      }
    }
    if (error) partial = true;
  }
  // Both values are always set, replacing earlier ones. An item without paths gets size 0 and
  // partial false.
  item.size = size;
  item.partial = partial;
}

bool contains_str(std::span<const std::string> list, std::string_view text) {
  for (const std::string& element : list) {
    if (element == text) return true;
  }
  return false;
}

// Changes only A to Z, whatever the locale, so the bytes of non-ASCII UTF-8 letters pass through
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An unset name is left out rather than written as empty text, which trace_from_json would read
// back as a name that is set.
json::Value trace_to_json(const RegistryTrace& trace) {
  json::Object object{{"key", json::Value(trace.key)}};
  if (trace.name) object.push_back("name", *trace.name);
  return object;
}

std::optional<RegistryTrace> trace_from_json(const json::Value& value) {
  const json::Value* key = value.get("key");
  if (key == nullptr || !key->is_string()) return std::nullopt;
  RegistryTrace trace{key->as_string(), std::nullopt};
  if (const json::Value* name = value.get("name"); name != nullptr && name->is_string()) trace.name = name->as_string();
  return trace;
}

// The full form, read back by item_from_json: a member added here must be read there as well.
// Optional values that are unset are left out.
json::Value item_to_json(const LocalClaudeItem& item) {
  json::Object object;
  object.push_back("id", item.id);
  object.push_back("field", item.field);
  object.push_back("status", json::Value(status_text(item.status)));
  json::Array paths;
  for (const ItemPath& path : item.paths) {
    paths.push_back(json::Object{{"path", json::Value(path.path.string())}, {"directory", json::Value(path.directory)}});
  }
  object.push_back("paths", std::move(paths));
  json::Array actions;
  for (const UninstallAction& action : item.uninstall_actions) {
    // The kind is not written as such; the reader tells the two apart by whether "family" is
    // present, so a package removal must always carry that key.
    if (action.kind == UninstallAction::Kind::RemovePackage) {
      actions.push_back(json::Object{{"family", json::Value(action.family)}});
    } else {
      actions.push_back(json::Object{{"program", json::Value(action.program.string())},
                                     {"arguments", text_list(action.arguments)}});
    }
  }
  object.push_back("uninstall_actions", std::move(actions));
  object.push_back("registry_traces", trace_list(item.registry_traces));
  if (item.detail) object.push_back("detail", *item.detail);
  if (item.open) object.push_back("open", open_to_json(*item.open));
  if (item.size) object.push_back("size", json::Value::u64(*item.size));
  if (item.partial) object.push_back("partial", *item.partial);
  object.push_back("processes", text_list(item.processes));
  object.push_back("owner", item.owner);
  object.push_back("clearable", item.clearable);
  object.push_back("optional", item.optional);
  object.push_back("opt_in", item.opt_in);
  return object;
}

// Only a value that is no object or has no id is rejected. Other members that are absent or of the
// wrong type fall back to empty, false or unset.
std::optional<LocalClaudeItem> item_from_json(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  LocalClaudeItem item;
  item.id = text_of(value, "id");
  item.field = text_of(value, "field");
  if (item.id.empty()) return std::nullopt;
  // An unreadable status becomes missing, so clear() returns false for such an item.
  item.status = parse_status(text_of(value, "status")).value_or(TraceStatus::missing);
  if (const json::Value* paths = value.get("paths"); paths != nullptr && paths->is_array()) {
    for (const auto& path : paths->as_array()) {
      std::string text = text_of(path, "path");
      if (!text.empty()) item.paths.push_back(ItemPath{text, bool_member(path, "directory")});
    }
  }
  if (const json::Value* actions = value.get("uninstall_actions"); actions != nullptr && actions->is_array()) {
    for (const auto& action : actions->as_array()) {
      UninstallAction made;
      // The mere presence of "family" decides, whatever its type. In that case the kind stays as
      // UninstallAction starts it.
      if (action.get("family") != nullptr) {
        made.family = text_of(action, "family");
      } else {
        made.kind = UninstallAction::Kind::RunUninstaller;
        made.program = text_of(action, "program");
        made.arguments = texts_of(action.get("arguments"));
      }
      item.uninstall_actions.push_back(std::move(made));
    }
  }
  item.registry_traces = traces_of(value.get("registry_traces"));
  if (const json::Value* detail = value.get("detail"); detail != nullptr && detail->is_string()) item.detail = detail->as_string();
  item.open = open_from_json(value.get("open"));
  if (const json::Value* size = value.get("size"); size != nullptr && size->is_u64()) item.size = size->as_u64();
  if (const json::Value* partial = value.get("partial"); partial != nullptr && partial->is_bool()) item.partial = partial->as_bool();
  item.processes = texts_of(value.get("processes"));
  item.owner = text_of(value, "owner");
  item.clearable = bool_member(value, "clearable");
  item.optional = bool_member(value, "optional");
  item.opt_in = bool_member(value, "opt_in");
  return item;
}

// A summary that cannot be read back into an item: open is only a yes or no, and clear is worked
// out at the time of the call.
json::Value report_item_json(const LocalClaudeItem& item) {
  json::Object object;
  object.push_back("id", item.id);
  object.push_back("field", item.field);
  object.push_back("status", json::Value(status_text(item.status)));
  object.push_back("open", item.open.has_value());
  object.push_back("clear", item.clear());
  // A size is reported only for a found item that has been measured, and partial then goes with
  // it, false when unset.
  if (item.status == TraceStatus::found && item.size) {
    object.push_back("size", json::Value::u64(*item.size));
    object.push_back("partial", item.partial.value_or(false));
  }
  // Written only when true, so a reader must take absence as false, unlike in item_to_json.
  if (item.optional) object.push_back("optional", true);
  if (item.opt_in) object.push_back("opt_in", true);
  if (item.detail) object.push_back("detail", *item.detail);
  return object;
}

// Each key is written even when its value is unset, as null. A null registry thus stays distinct
// from one whose lists are empty.
json::Value environment_to_json(const ScanEnvironment& environment) {
  json::Object object;
  object.push_back("local_app_data", optional_path(environment.local_app_data));
  object.push_back("app_data", optional_path(environment.app_data));
  object.push_back("user_profile", optional_path(environment.user_profile));
  object.push_back("program_files", optional_path(environment.program_files));
  object.push_back("data_dir", optional_path(environment.data_dir));
  object.push_back("desktop", optional_path(environment.desktop));
  object.push_back("downloads", optional_path(environment.downloads));
  object.push_back("cache_home", optional_path(environment.cache_home));
  object.push_back("trash_home", optional_path(environment.trash_home));
  object.push_back("start_app_ids", environment.start_app_ids ? text_list(*environment.start_app_ids) : json::Value());
  if (environment.registry) {
    const RegistryTraces& registry = *environment.registry;
    object.push_back("registry", json::Object{{"claude_keys", trace_list(registry.claude_keys)},
                                              {"uninstall_keys", trace_list(registry.uninstall_keys)},
                                              {"environment_values", trace_list(registry.environment_values)},
                                              {"package_families", text_list(registry.package_families)}});
  } else {
    object.push_back("registry", json::Value());
  }
  object.push_back("web_app_installed", environment.web_app_installed);
  return object;
}

ScanEnvironment environment_from_json(const json::Value& value) {
  ScanEnvironment environment;
  environment.local_app_data = path_of(value, "local_app_data");
  environment.app_data = path_of(value, "app_data");
  environment.user_profile = path_of(value, "user_profile");
  environment.program_files = path_of(value, "program_files");
  environment.data_dir = path_of(value, "data_dir");
  environment.desktop = path_of(value, "desktop");
  environment.downloads = path_of(value, "downloads");
  environment.cache_home = path_of(value, "cache_home");
  environment.trash_home = path_of(value, "trash_home");
  // The array check cannot be left to texts_of, which would turn null into an empty list and lose
  // the fact that the ids were not obtained.
  if (const json::Value* ids = value.get("start_app_ids"); ids != nullptr && ids->is_array()) {
    environment.start_app_ids = texts_of(ids);
  }
  // Null leaves the registry unset, while an object that lacks some lists gives a set registry
  // with those lists empty.
  if (const json::Value* registry = value.get("registry"); registry != nullptr && registry->is_object()) {
    RegistryTraces traces;
    traces.claude_keys = traces_of(registry->get("claude_keys"));
    traces.uninstall_keys = traces_of(registry->get("uninstall_keys"));
    traces.environment_values = traces_of(registry->get("environment_values"));
    traces.package_families = texts_of(registry->get("package_families"));
    environment.registry = std::move(traces);
  }
  environment.web_app_installed = bool_member(value, "web_app_installed");
  return environment;
}

}  // namespace tarvel::clients
