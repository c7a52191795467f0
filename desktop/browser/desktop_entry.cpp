#include "desktop/browser/desktop_entry.h"

namespace tarvel::browser {

namespace {

constexpr std::string_view kBadArguments = "无法读取 Chrome 图标的启动参数。";
constexpr std::string_view kRunsElevated = "请选择普通用户使用的 Chrome 浏览器图标。";
constexpr std::string_view kMainGroup = "[Desktop Entry]";

// Undoes the string-value escapes of the format (\s \n \t \r \\); any other pair is kept
// for the Exec quoting rules to read.
std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char next = value[++i];
    switch (next) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += next;
    }
  }
  return out;
}

bool is_field_code(char c) { return std::string_view("fFuUdDnNickvm").find(c) != std::string_view::npos; }

// Field codes inside one argument: "%%" is a percent sign, a known code is dropped, and the
// argument disappears when nothing but codes made it up.
std::optional<std::string> expand_field_codes(const std::string& arg) {
  std::string out;
  bool only_codes = !arg.empty();
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (arg[i] == '%' && i + 1 < arg.size()) {
      char code = arg[i + 1];
      ++i;
      if (code == '%') {
        out += '%';
        only_codes = false;
      } else if (!is_field_code(code)) {
        out += '%';
        out += code;
        only_codes = false;
      }
      continue;
    }
    out += arg[i];
    only_codes = false;
  }
  if (only_codes) return std::nullopt;
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The key of a "Key=value" line (locale suffix kept), or nothing for other lines.
std::optional<std::string_view> line_key(std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim(line.substr(0, eq));
}

bool is_group_header(std::string_view line) {
  line = trim(line);
  return !line.empty() && line.front() == '[';
}

std::string_view file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::expected<std::vector<std::string>, settings::AppError> parse_shortcut_arguments(std::string_view text) {
  const std::string value = unescape_value(text);
  std::vector<std::string> raw;
  std::string current;
  bool in_arg = false;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < value.size() && std::string_view("\"`$\\").find(value[i + 1]) != std::string_view::npos) {
        current += value[++i];
      } else {
        current += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_arg) raw.push_back(std::move(current));
      current.clear();
      in_arg = false;
    } else if (c == '"') {
      quoted = true;
      in_arg = true;
    } else {
      current += c;
      in_arg = true;
    }
  }
  if (quoted) return std::unexpected(settings::AppError::refused(std::string(kBadArguments)));
  if (in_arg) raw.push_back(std::move(current));
  std::vector<std::string> out;
  for (const std::string& arg : raw) {
    if (auto expanded = expand_field_codes(arg)) out.push_back(std::move(*expanded));
  }
  return out;
}

std::string resolve_chrome_wrapper(std::string_view program) {
  if (program == "/usr/bin/chromium" || program == "/usr/bin/chromium-browser") return "/usr/lib/chromium/chromium";
  if (program.starts_with("/usr/bin/google-chrome")) return "/opt/google/chrome/chrome";
  return std::string(program);
}

std::map<std::string, std::string> desktop_entry_keys(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool in_main = false;
  for (std::string_view line : split_lines(text)) {
    if (is_group_header(line)) {
      in_main = trim(line) == kMainGroup;
      continue;
    }
    if (!in_main) continue;
    if (auto key = line_key(line)) keys.emplace(std::string(*key), std::string(trim(line.substr(line.find('=') + 1))));
  }
  return keys;
}

std::expected<DesktopEntryStart, settings::AppError> read_desktop_entry_start(std::string_view text) {
  const std::map<std::string, std::string> keys = desktop_entry_keys(text);
  auto exec = keys.find("Exec");
  if (exec == keys.end()) return std::unexpected(settings::AppError::refused(std::string(kRunsElevated)));
  DesktopEntryStart start;
  if (auto path = keys.find("Path"); path != keys.end()) start.working_dir = unescape_value(path->second);
  if (auto icon = keys.find("Icon"); icon != keys.end()) start.has_icon = !icon->second.empty();
  auto args = parse_shortcut_arguments(exec->second);
  if (!args) return std::unexpected(args.error());
  // An `env VAR=value` prefix is not an elevation, but an elevation tool is, wherever the
  // program's folder puts it.
  std::vector<std::string>& words = *args;
  if (words.empty()) return std::unexpected(settings::AppError::refused(std::string(kRunsElevated)));
  std::string_view tool = file_name(words.front());
  if (tool == "pkexec" || tool == "sudo" || tool == "gksu" || tool == "gksudo" || tool == "doas") {
    return std::unexpected(settings::AppError::refused(std::string(kRunsElevated)));
  }
  start.program = resolve_chrome_wrapper(words.front());
  start.args.assign(words.begin() + 1, words.end());
  return start;
}

std::string rebind_desktop_entry(std::string_view original, std::string_view exec_value, std::string_view path,
                                 const std::optional<std::string>& icon) {
  std::string out;
  bool in_main = false;
  bool seen_main = false;
  bool wrote_exec = false;
  bool wrote_path = false;
  auto finish_main = [&] {
    if (!in_main) return;
    if (!wrote_exec) out += "Exec=" + std::string(exec_value) + "\n";
    if (!wrote_path) out += "Path=" + platform::desktop_entry_escape(path) + "\n";
    if (icon) out += "Icon=" + platform::desktop_entry_escape(*icon) + "\n";
    wrote_exec = wrote_path = true;
  };
  std::vector<std::string_view> lines = split_lines(original);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    bool last = i + 1 == lines.size();
    std::string ending = (last && !original.ends_with('\n')) ? "" : "\n";
    if (is_group_header(line)) {
      finish_main();
      in_main = trim(line) == kMainGroup && !seen_main;
      seen_main = seen_main || in_main;
      out += std::string(line) + ending;
      continue;
    }
    auto key = in_main ? line_key(line) : std::nullopt;
    if (key && *key == "Exec") {
      if (!wrote_exec) out += "Exec=" + std::string(exec_value) + ending;
      wrote_exec = true;
      continue;
    }
    if (key && *key == "Path") {
      if (!wrote_path) out += "Path=" + platform::desktop_entry_escape(path) + ending;
      wrote_path = true;
      continue;
    }
    out += std::string(line) + ending;
  }
  bool adds = in_main && (!wrote_exec || !wrote_path || icon);
  if (adds && !out.empty() && !out.ends_with('\n')) out += '\n';
  finish_main();
  return out;
}

std::string browser_icon_name(std::string_view program) {
  auto slash = program.rfind('/');
  std::string name(slash == std::string_view::npos ? program : program.substr(slash + 1));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The names the browsers' own packages give their icons in the theme.
  return name == "chromium" ? "chromium" : "google-chrome";
}

std::string new_chrome_desktop_entry(std::string_view exec_value, std::string_view path, std::string_view icon) {
  return "[Desktop Entry]\nType=Application\nName=Chrome（专线）\nExec=" + std::string(exec_value) + "\nPath=" +
         platform::desktop_entry_escape(path) + "\nIcon=" + platform::desktop_entry_escape(icon) + "\n";
}

}  // namespace tarvel::browser
