#include "desktop/browser/chrome_shortcut.h"

#include <cstdlib>
#include <sstream>
#include <filesystem>
#include <system_error>

#include "common/crypto/digest.h"
#include "common/crypto/random.h"
#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/files.h"
#include "common/sys/outside_endpoints.h"
#include "common/sys/user_folders.h"
#include "common/text/base64.h"
#include "desktop/browser/chrome_location.h"
#include "desktop/browser/chrome_shortcut_files.h"
#include "desktop/browser/desktop_entry.h"
#include "desktop/browser/shortcut_worker.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::browser {

namespace {

namespace fs = std::filesystem;
using settings::AppError;

constexpr std::uintmax_t kRecordLimit = 2u << 20;
constexpr std::uintmax_t kEntryLimit = 1u << 20;
constexpr std::size_t kHashLength = 64;

constexpr std::string_view kUnbound = "Chrome 图标已解除绑定。";
constexpr std::string_view kRecordTooLarge = "Chrome 图标绑定记录过大，无法读取。";
constexpr std::string_view kRecordUnreadable = "Chrome 图标绑定记录无法读取。";
constexpr std::string_view kNoLauncher = "未找到 Tarvel 的本地启动程序。";
constexpr std::string_view kBadSource = "请选择本机现有的 Chrome 图标或启动程序。";
constexpr std::string_view kUnbindFirst = "请先解除已绑定的 Chrome 图标。";
constexpr std::string_view kTooLarge = "所选文件超过普通快捷方式的大小，请选择 Chrome 浏览器图标。";
constexpr std::string_view kNotChrome = "所选文件没有指向本机安装的 Google Chrome。";
#ifdef _WIN32
constexpr std::string_view kBadExtension = "请选择 Chrome 浏览器快捷方式（.lnk）或 chrome.exe。";
constexpr std::string_view kShellFailed = "Windows 无法读写快捷方式，请检查当前用户的桌面目录和写入权限。";
#else
// A Chrome shortcut here is a desktop entry.
constexpr std::string_view kBadExtension = "请选择 Chrome 浏览器的桌面启动项（.desktop）或 chrome 程序。";
constexpr std::string_view kShellFailed = "无法读写快捷方式，请检查当前用户的桌面目录和写入权限。";
#endif
constexpr std::string_view kRemoteDesktop = "当前桌面位于网络或设备路径。可选择本机的个人 Chrome 快捷方式进行绑定。";
constexpr std::string_view kChangedSincePick = "选择之后快捷方式已修改，请重新选择。";
constexpr std::string_view kMachineWide = "快捷方式当前位于公共位置，请先移回个人目录。";
constexpr std::string_view kJustChanged = "快捷方式刚刚被修改，请重新检查。";
constexpr std::string_view kCorruptCleared = "已清除损坏的绑定记录，现有 Chrome 图标已保留。";
constexpr std::string_view kChangedCleared = "绑定已解除。原图标已移除或被修改，保留了现有文件。";
constexpr std::string_view kCreatedRemoved = "已移除 Tarvel 创建的专线图标。";
constexpr std::string_view kRestored = "已还原原有 Chrome 图标。";
constexpr std::string_view kCreatedName = "Chrome（专线）";

AppError refused(std::string_view text) { return AppError::refused(std::string(text)); }
AppError io_error(const std::error_code& error) { return AppError::io(sys::IoError::os(error.value())); }

json::Value detail(std::string_view text) { return json::Value(json::Object{{"detail", std::string(text)}}); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string file_name_of(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string folder_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

// After the last dot; none for ".." or a name whose only dot leads it.
std::string extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return "";
  return lower_ascii(name.substr(dot + 1));
}

std::expected<std::string, AppError> read_small_file(const std::string& path, std::uintmax_t limit,
                                                      std::string_view too_large) {
  std::error_code error;
  std::uintmax_t size = fs::file_size(path, error);
  if (error) return std::unexpected(io_error(error));
  if (size > limit) return std::unexpected(refused(too_large));
  // The file may still grow between the size and the read.
  auto bytes = sys::read_file_limited(path, static_cast<std::size_t>(limit));
  if (!bytes && fs::file_size(path, error) > limit && !error) return std::unexpected(refused(too_large));
  if (!bytes) return std::unexpected(AppError::io(std::move(bytes.error())));
  return std::move(*bytes);
}

std::string sha256_hex(std::string_view bytes) {
  auto digest = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return crypto::hex_lower(digest);
}

std::string text_member(const json::Value& record, std::string_view key) {
  const json::Value* v = record.get(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

bool record_shape_ok(const json::Value& record) {
  if (!record.is_object()) return false;
  for (std::string_view key : {"path", "source", "name", "chrome_exe", "working_dir", "original", "bound_hash"}) {
    const json::Value* v = record.get(key);
    if (v == nullptr || !v->is_string()) return false;
  }
  const json::Value* created = record.get("created");
  if (created == nullptr || !created->is_bool()) return false;
  const json::Value* args = record.get("chrome_args");
  if (args == nullptr || !args->is_array()) return false;
  for (const json::Value& arg : args->as_array()) {
    if (!arg.is_string()) return false;
  }
  // Counted in characters, as the record's other readers count it.
  std::size_t characters = 0;
  for (unsigned char c : record.get("bound_hash")->as_string()) characters += (c & 0xC0) != 0x80;
  return characters == kHashLength;
}

json::Value binding_view(const json::Value& record) {
  json::Object view;
  for (std::string_view key : {"path", "name", "created", "chrome_exe", "chrome_args", "working_dir"}) {
    const json::Value* v = record.get(key);
    view.push_back(std::string(key), v != nullptr ? *v : json::Value());
  }
  view.push_back("enabled", json::Value(lnk_matches_hash(text_member(record, "path"), text_member(record, "bound_hash"))));
  return json::Value(std::move(view));
}

std::expected<void, AppError> write_record(const json::Value& record) {
  json::PyJsonOptions options;
  options.ensure_ascii = false;
  return settings::write_file_durably(chrome_shortcut_record_path(), json::py_json_dumps(record, options));
}

// A fresh ".tarvel-XXXXXX.desktop" beside `destination`, holding `bytes` with `mode`; removed
// again by the caller's guard unless it has been moved into place.
std::expected<std::string, AppError> bound_shortcut_temp_name(const std::string& destination, std::string_view bytes,
                                                       unsigned mode) {
  std::string folder = folder_of(destination);
  if (folder.empty()) folder = ".";
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name = settings::random_temp_name({".tarvel-", ".desktop"});
    std::string path = folder == "/" ? "/" + name : folder + "/" + name;
    auto made = create_exclusive_file(path, bytes, mode);
    if (!made) return std::unexpected(made.error());
    if (*made) return path;
  }
  return std::unexpected(AppError::internal("too many temporary files exist"));
}

// A launcher the desktop starts without asking is executable; one Tarvel creates is.
constexpr unsigned kCreatedEntryMode = 0755;

// The permission bits of an entry in place, so that a rewritten one keeps them.
std::expected<unsigned, AppError> entry_mode(const std::string& path) {
  std::error_code error;
  auto status = fs::status(path, error);
  if (error) return std::unexpected(io_error(error));
  return static_cast<unsigned>(status.permissions() & fs::perms::all);
}

struct TempGuard {
  std::string path;
  ~TempGuard() {
    if (path.empty()) return;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// XDG_DESKTOP_DIR of user-dirs.dirs: a quoted value, "$HOME/" at its start read as the
// home folder; nothing when the file or the line is missing or not absolute.
std::optional<std::string> xdg_desktop_dir(const std::string& home) {
  // Any non-empty XDG_CONFIG_HOME counts here, a relative one too; with a home given there
  // is always a folder.
  fs::path config = *sys::xdg_base_folder("XDG_CONFIG_HOME", ".config", sys::RelativeValue::taken,
                                          [&] { return std::optional<fs::path>(home); });
  std::istringstream in(sys::read_file_limited((config / "user-dirs.dirs").string(), 1 << 20).value_or(std::string()));
  std::optional<std::string> found;
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with(kKey)) continue;
    rest.remove_prefix(kKey.size());
    if (rest.size() < 2 || rest.front() != '"') continue;
    auto close = rest.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string value(rest.substr(1, close - 1));
    if (value == "$HOME") value = home;
    else if (value.starts_with("$HOME/")) value = home + value.substr(5);
    if (!value.empty() && value.front() == '/') found = value;
  }
  return found;
}

}  // namespace

std::recursive_mutex& chrome_shortcut_lock() {
  // Never destroyed: detached threads may still reach it while the process ends.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

std::filesystem::path chrome_shortcut_record_path() { return settings::data_dir() / "chrome-shortcut.json"; }

std::string canonical_path(std::string_view given) {
  std::error_code error;
  fs::path absolute = fs::absolute(fs::path(std::string(given)), error);
  if (error) absolute = fs::path(std::string(given));
  fs::path prefix = absolute;
  std::vector<fs::path> rest;
  while (true) {
    fs::path resolved = fs::canonical(prefix, error);
    if (!error) {
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) resolved /= *it;
      return resolved.string();
    }
    if (!prefix.has_relative_path()) return absolute.string();
    rest.push_back(prefix.filename());
    prefix = prefix.parent_path();
  }
}

bool is_local_drive_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  std::string name = file_name_of(normalize_path(path));
  if (!name.empty() && is_reserved_name(name)) return false;
  return path.find(':') == std::string_view::npos && path_kind(normalize_path(path)).has_value();
}

LauncherCommand launcher_command(const std::vector<std::string>& args) {
  LauncherCommand command;
  // The test tools stand in for the desktop process but must not become the icon's target.
  if (auto planted = sys::test_endpoint_text("desktop_executable")) {
    command.executable = *planted;
  } else {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) command.executable = self.string();
  }
  command.args = args;
  command.args.push_back("--home");
  command.args.push_back(settings::data_dir().string());
  return command;
}

std::expected<std::optional<json::Value>, AppError> read_chrome_shortcut_record() {
  const std::string path = chrome_shortcut_record_path().string();
  auto bytes = read_small_file(path, kRecordLimit, kRecordTooLarge);
  if (!bytes) {
    if (bytes.error().code == settings::ErrorCode::not_found) return std::nullopt;
    return std::unexpected(bytes.error());
  }
  auto parsed = json::parse_json_text(*bytes);
  if (!parsed || !record_shape_ok(*parsed)) return std::unexpected(refused(kRecordUnreadable));
  return std::optional<json::Value>(std::move(*parsed));
}

std::expected<std::optional<json::Value>, AppError> read_chrome_shortcut_binding() {
  std::lock_guard lock(chrome_shortcut_lock());
  auto record = read_chrome_shortcut_record();
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::nullopt;
  return std::optional<json::Value>(binding_view(**record));
}

std::expected<std::string, AppError> shell_folder_path() {
  auto home = env_text("HOME");
  if (!home) return std::unexpected(refused(kShellFailed));
  return canonical_path(xdg_desktop_dir(*home).value_or(*home + "/Desktop"));
}

std::expected<std::string, AppError> desktop_chrome_shortcut_path() {
  auto desktop = shell_folder_path();
  if (!desktop) return std::unexpected(desktop.error());
  if (!is_local_drive_path(*desktop + "/Chrome.desktop")) return std::unexpected(refused(kRemoteDesktop));
  for (unsigned n = 1;; ++n) {
    std::string name = std::string(kCreatedName) + (n == 1 ? "" : " (" + std::to_string(n) + ")") + ".desktop";
    std::string candidate = *desktop + "/" + name;
    std::error_code error;
    (void)fs::symlink_status(candidate, error);
    if (error || !fs::exists(fs::symlink_status(candidate, error))) return candidate;
  }
}

std::expected<json::Value, AppError> bind_chrome_shortcut(const std::string& source) {
  LauncherCommand launcher = launcher_command({"--chrome-icon"});
  {
    std::error_code error;
    auto status = fs::symlink_status(launcher.executable, error);
    if (launcher.executable.empty() || error || fs::is_directory(status) || fs::is_symlink(status)) {
      return std::unexpected(refused(kNoLauncher));
    }
  }
  std::lock_guard lock(chrome_shortcut_lock());
  if (shortcut_process_elevated()) return run_shortcut_job_in_worker("bind", source);
  return bind_chrome_shortcut_as_user(source);
}

namespace {

// A chosen shortcut bound to the launcher, not yet saved.
struct BoundShortcut {
  std::string entry;                    // the bound desktop entry
  std::optional<std::string> original;  // the chosen entry's bytes; none for Chrome's program
  json::Object launch;                  // how the shortcut started Chrome: chrome_exe, chrome_args, working_dir
};

// Reads the chosen file (a desktop entry, or Chrome's program itself) and prepares the entry
// that starts the launcher instead; an entry keeps every line of its own, a chosen program
// gets a fresh one.
std::expected<BoundShortcut, AppError> build_bound_shortcut(const std::string& source, const std::string& executable,
                                                            const std::vector<std::string>& arguments) {
  const std::string name = file_name_of(source);
  const std::string extension = extension_of(name);
  const bool is_entry = extension == "desktop";
  const std::string lower_name = lower_ascii(name);
  if (!is_entry && lower_name != "chrome" && lower_name != "chromium") return std::unexpected(refused(kBadExtension));
  std::optional<std::string> original;
  std::string target = source;
  std::vector<std::string> chrome_args;
  std::string working_dir;
  bool has_icon = false;
  if (is_entry) {
    auto bytes = read_small_file(source, kEntryLimit, kTooLarge);
    if (!bytes) return std::unexpected(bytes.error());
    auto start = read_desktop_entry_start(*bytes);
    if (!start) return std::unexpected(start.error());
    original = std::move(*bytes);
    target = expand_vars(start->program);
    chrome_args = std::move(start->args);
    working_dir = expand_vars(start->working_dir);
    has_icon = start->has_icon;
  }
  if (!is_chrome_exe_path(target)) return std::unexpected(refused(kNotChrome));
  if (working_dir.empty()) working_dir = normalize_path(folder_of(target));
  const std::string chrome_exe = normalize_path(target);

  std::vector<std::string> exec_args{normalize_path(executable)};
  exec_args.insert(exec_args.end(), arguments.begin(), arguments.end());
  const std::string exec_value = desktop_exec_value(exec_args);
  const std::string launcher_folder = normalize_path(folder_of(executable));
  const std::string icon = browser_icon_name(chrome_exe);
  std::string entry = is_entry ? rebind_desktop_entry(*original, exec_value, launcher_folder,
                                                      has_icon ? std::nullopt : std::optional<std::string>(icon))
                               : new_chrome_desktop_entry(exec_value, launcher_folder, icon);

  json::Array args_json;
  for (const std::string& arg : chrome_args) args_json.push_back(json::Value(arg));
  json::Object launch{{"chrome_exe", json::Value(chrome_exe)},
                      {"chrome_args", json::Value(std::move(args_json))},
                      {"working_dir", json::Value(working_dir)}};
  return BoundShortcut{std::move(entry), std::move(original), std::move(launch)};
}

}  // namespace

std::expected<json::Value, AppError> bind_chrome_shortcut_as_user(const std::string& given_source) {
  LauncherCommand launcher = launcher_command({"--chrome-icon"});
  {
    std::error_code error;
    auto status = fs::symlink_status(launcher.executable, error);
    if (launcher.executable.empty() || error || fs::is_directory(status) || fs::is_symlink(status)) {
      return std::unexpected(refused(kNoLauncher));
    }
  }
  std::lock_guard lock(chrome_shortcut_lock());

  {
    std::error_code error;
    auto own = fs::symlink_status(given_source, error);
    bool ok = is_local_drive_path(given_source) && !fs::is_symlink(own);
    auto followed = fs::status(given_source, error);
    ok = ok && !error && fs::is_regular_file(followed);
    ok = ok && !launcher.executable.empty() && launcher.executable.front() == '/' && fs::is_regular_file(launcher.executable, error);
    if (!ok) return std::unexpected(refused(kBadSource));
  }
  const std::string source = canonical_path(given_source);

  auto previous = read_chrome_shortcut_record();
  if (!previous) return std::unexpected(previous.error());
  if (*previous && lnk_matches_hash(text_member(**previous, "path"), text_member(**previous, "bound_hash"))) {
    if (same_path(source, text_member(**previous, "path")) || same_path(source, text_member(**previous, "source"))) {
      auto current = read_chrome_shortcut_binding();
      if (!current) return std::unexpected(current.error());
      return *current ? **current : json::Value();
    }
    return std::unexpected(refused(kUnbindFirst));
  }

  auto prepared = build_bound_shortcut(source, launcher.executable, launcher.args);
  if (!prepared) return std::unexpected(prepared.error());
  const std::optional<std::string>& original = prepared->original;
  const bool is_entry = original.has_value();

  std::string destination;
  bool created = true;
  if (is_entry) {
    auto machine_wide = is_machine_wide_path(source);
    if (!machine_wide) return std::unexpected(machine_wide.error());
    created = *machine_wide;
  }
  if (created) {
    auto place = desktop_chrome_shortcut_path();
    if (!place) return std::unexpected(place.error());
    destination = *place;
  } else {
    destination = source;
  }
  const std::string& bound_bytes = prepared->entry;
  unsigned mode = kCreatedEntryMode;
  if (!created) {
    auto own = entry_mode(destination);
    if (!own) return std::unexpected(own.error());
    mode = *own;
  }

  auto temp = bound_shortcut_temp_name(destination, bound_bytes, mode);
  if (!temp) return std::unexpected(temp.error());
  TempGuard guard{*temp};

  json::Object record = std::move(prepared->launch);
  record.push_back("path", json::Value(normalize_path(destination)));
  record.push_back("name", json::Value(file_name_of(normalize_path(destination))));
  record.push_back("source", json::Value(normalize_path(source)));
  record.push_back("created", json::Value(created));
  auto written_back = read_small_file(*temp, kEntryLimit * 2, kTooLarge);
  if (!written_back) return std::unexpected(written_back.error());
  record.push_back("bound_hash", json::Value(sha256_hex(*written_back)));
  record.push_back("original", json::Value(created ? std::string() : text::base64_encode(*original)));

  if (!created && !lnk_matches_hash(destination, sha256_hex(*original))) return std::unexpected(refused(kChangedSincePick));
  if (auto wrote = write_record(json::Value(std::move(record))); !wrote) return std::unexpected(wrote.error());

  auto moved = move_shortcut_into_place(*temp, destination, !created);
  if (!moved) {
    if (*previous) {
      if (auto back = write_record(**previous); !back) return std::unexpected(back.error());
    } else {
      std::error_code ignored;
      fs::remove(chrome_shortcut_record_path(), ignored);
    }
    return std::unexpected(moved.error());
  }
  guard.path.clear();
  (void)sync_folder_of(destination);
  auto binding = read_chrome_shortcut_binding();
  if (!binding) return std::unexpected(binding.error());
  return *binding ? **binding : json::Value();
}

std::expected<json::Value, AppError> unbind_chrome_shortcut() {
  {
    std::error_code error;
    (void)fs::symlink_status(chrome_shortcut_record_path(), error);
    if (error || !fs::exists(fs::symlink_status(chrome_shortcut_record_path(), error))) return detail(kUnbound);
  }
  std::lock_guard lock(chrome_shortcut_lock());
  if (shortcut_process_elevated()) return run_shortcut_job_in_worker("unbind", std::nullopt);
  return unbind_chrome_shortcut_as_user();
}

std::expected<json::Value, AppError> unbind_chrome_shortcut_as_user() {
  std::lock_guard lock(chrome_shortcut_lock());
  if (!fs::exists(chrome_shortcut_record_path())) return detail(kUnbound);
  auto removed_record = [] {
    std::error_code ignored;
    fs::remove(chrome_shortcut_record_path(), ignored);
  };
  auto record = read_chrome_shortcut_record();
  if (!record) {
    if (record.error().code != settings::ErrorCode::action_refused) return std::unexpected(record.error());
    removed_record();
    return detail(kCorruptCleared);
  }
  if (!*record) return detail(kUnbound);
  const json::Value& r = **record;
  const std::string path = text_member(r, "path");
  const std::string bound_hash = text_member(r, "bound_hash");
  if (!lnk_matches_hash(path, bound_hash)) {
    removed_record();
    return detail(kChangedCleared);
  }
  auto machine_wide = is_machine_wide_path(canonical_path(path));
  if (!machine_wide) return std::unexpected(machine_wide.error());
  if (*machine_wide) return std::unexpected(refused(kMachineWide));
  if (r.get("created")->as_bool()) {
    std::error_code error;
    fs::remove(path, error);
    if (error) return std::unexpected(io_error(error));
    removed_record();
    return detail(kCreatedRemoved);
  }
  auto original = text::base64_decode(text_member(r, "original"));
  if (!original) return std::unexpected(refused(kRecordUnreadable));
  std::string bytes(original->begin(), original->end());
  auto mode = entry_mode(path);
  if (!mode) return std::unexpected(mode.error());
  auto temp = bound_shortcut_temp_name(path, bytes, *mode);
  if (!temp) return std::unexpected(temp.error());
  TempGuard guard{*temp};
  if (!lnk_matches_hash(path, bound_hash)) return std::unexpected(refused(kJustChanged));
  if (auto moved = move_shortcut_into_place(*temp, path, true); !moved) return std::unexpected(moved.error());
  guard.path.clear();
  (void)sync_folder_of(path);
  removed_record();
  return detail(kRestored);
}

}  // namespace tarvel::browser
