#include "desktop/browser/chrome_location.h"

#include <algorithm>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "common/sys/files.h"
#include "common/sys/outside_endpoints.h"
#include "desktop/platform/registry_store.h"
#include "desktop/platform/utf16.h"

namespace tarvel::browser {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppPathsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegExpandSz = 2;
constexpr const char* kChromePackages[] = {"google-chrome-stable", "google-chrome-beta", "google-chrome-unstable"};

std::vector<std::string> folder_candidates() {
  if (auto planted = sys::test_endpoint_texts("chrome_folders")) return *planted;
  return {"/opt/google/chrome/chrome", "/usr/lib/chromium/chromium"};
}

std::string dpkg_info_folder() {
  if (auto planted = sys::test_endpoint_text("dpkg_info")) return *planted;
  return "/var/lib/dpkg/info";
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_chrome_name(std::string_view path) {
  std::string name = lower_ascii(file_name(normalize_path(path)));
  return name == "chrome" || name == "chromium";
}

std::optional<std::string> registered_value(const platform::RegistryStore& store, platform::Hive hive) {
  auto value = store.read_value(hive, kAppPathsKey, "");
  if (!value || !*value) return std::nullopt;
  const platform::RawValue& raw = **value;
  if (raw.type != kRegSz && raw.type != kRegExpandSz) return std::nullopt;
  std::u16string units;
  for (std::size_t i = 0; i + 1 < raw.bytes.size(); i += 2) {
    char16_t unit = static_cast<char16_t>(raw.bytes[i] | (raw.bytes[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  std::string text = platform::utf8_from_utf16(units.data(), units.size());
  if (raw.type == kRegExpandSz) text = expand_vars(text);
  return text;
}

// Blanks around go, one pair of surrounding quotes goes; a quote or NUL left inside means
// arguments were appended, and the value is not a plain path.
std::optional<std::string> clean_registered(std::string text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  text.erase(0, start);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  } else if (text == "\"") {
    text.clear();
  }
  if (text.find('"') != std::string::npos || text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

bool usable_var_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::optional<std::string> env_value(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string_view path_kind_name(PathKind kind) {
  switch (kind) {
    case PathKind::File: return "file";
    case PathKind::Directory: return "directory";
    case PathKind::Missing: return "missing";
  }
  return "missing";
}

std::string normalize_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string out = absolute ? "/" : "";
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(part);
    }
    pos = end + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return normalize_path(a) == normalize_path(b); }

bool is_reserved_name(std::string_view name) {
  name = name.substr(0, name.find('.'));
  name = name.substr(0, name.find(':'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static const std::set<std::string, std::less<>> fixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (fixed.contains(upper)) return true;
  if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return false;
  std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

std::string expand_vars(std::string_view text) {
  if (text.find('$') == std::string_view::npos && text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\'') {
      std::size_t close = text.find('\'', i + 1);
      std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
      out.append(text.substr(i, end - i));
      i = end;
    } else if (c == '%') {
      if (i + 1 < text.size() && text[i + 1] == '%') {
        out.push_back('%');
        i += 2;
        continue;
      }
      std::size_t close = text.find('%', i + 1);
      if (close == std::string_view::npos) {
        out.append(text.substr(i));
        break;
      }
      std::string name(text.substr(i + 1, close - i - 1));
      auto value = env_value(name);
      out.append(value ? *value : std::string(text.substr(i, close - i + 1)));
      i = close + 1;
    } else if (c == '$') {
      if (i + 1 < text.size() && text[i + 1] == '$') {
        out.push_back('$');
        i += 2;
      } else if (i + 1 < text.size() && text[i + 1] == '{') {
        std::size_t close = text.find('}', i + 2);
        if (close == std::string_view::npos) {
          out.append(text.substr(i));
          break;
        }
        std::string name(text.substr(i + 2, close - i - 2));
        auto value = env_value(name);
        out.append(value ? *value : std::string(text.substr(i, close - i + 1)));
        i = close + 1;
      } else {
        std::size_t end = i + 1;
        while (end < text.size() && usable_var_char(text[end])) ++end;
        std::string name(text.substr(i + 1, end - i - 1));
        auto value = env_value(name);
        out.append(value ? *value : std::string(text.substr(i, end - i)));
        i = end;
      }
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

bool is_google_chrome_exe(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  const std::string folder = dpkg_info_folder();
  for (const char* package : kChromePackages) {
    std::istringstream list(sys::read_whole_file(folder + "/" + package + ".list").value_or(std::string()));
    for (std::string line; std::getline(list, line);) {
      if (line == path) return true;
    }
  }
  return false;
}

std::vector<std::string> find_chrome_executables() {
  const std::vector<std::string> folders = folder_candidates();
  std::vector<std::string> candidates;
  platform::RegistryStore store;
  for (platform::Hive hive : {platform::Hive::CurrentUser, platform::Hive::LocalMachine}) {
    auto value = registered_value(store, hive);
    if (!value) continue;
    auto cleaned = clean_registered(std::move(*value));
    if (cleaned) candidates.push_back(std::move(*cleaned));
  }
  candidates.insert(candidates.end(), folders.begin(), folders.end());
  std::set<std::string> seen;
  std::vector<std::string> accepted;
  for (const std::string& candidate : candidates) {
    if (!seen.insert(normalize_path(candidate)).second) continue;
    if (!is_chrome_name(candidate) || path_kind(candidate) != PathKind::File) continue;
    bool standard = std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return same_path(f, candidate); });
    if (standard || is_google_chrome_exe(normalize_path(candidate))) accepted.push_back(candidate);
  }
  return accepted;
}

bool is_chrome_file_name(std::string_view path) { return is_chrome_name(path); }

bool is_chrome_exe_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || !is_chrome_name(path)) return false;
  for (const std::string& found : find_chrome_executables()) {
    if (same_path(found, path)) return true;
  }
  return path_kind(path) == PathKind::File && is_google_chrome_exe(normalize_path(path));
}

std::expected<bool, settings::AppError> is_machine_wide_path(std::string_view path) {
  static const char* const kRoots[] = {"/usr/share/applications", "/usr/local/share/applications", "/etc/xdg", "/opt", "/usr"};
  std::vector<std::string> roots;
  for (const char* root : kRoots) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(root, error), error);
    roots.push_back(error ? std::string(root) : resolved.string());
  }
  std::string current = normalize_path(path);
  while (true) {
    for (const std::string& root : roots) {
      if (same_path(root, current)) return true;
    }
    auto slash = current.rfind('/');
    if (slash == std::string::npos || current == "/") return false;
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
}

}  // namespace tarvel::browser
