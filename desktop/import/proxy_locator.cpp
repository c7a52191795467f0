#include "desktop/import/proxy_locator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "common/json/reader.h"
#include "common/sys/tcp_table.h"
#include "common/text/lines.h"
#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "desktop/browser/session_processes.h"
#include "common/sys/files.h"
#include "desktop/platform/port_owners.h"
#include "desktop/platform/test_endpoints.h"
#include "desktop/settings/full_lower.h"

namespace tarvel::imports {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderKeywords[] = {"clash",  "mihomo",  "verge",   "flclash", "party",  "sing-box",
                                                "singbox", "v2rayn", "hiddify", "nekoray", "karing"};
constexpr std::string_view kSubFolders[] = {"", "work", "binConfigs", "profiles"};
constexpr std::string_view kConfigNames[] = {"clash-verge.yaml", "config.yaml", "config.yml", "config.json"};

std::string lower(std::string_view text) { return settings::full_lowercase(text); }

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::uint32_t> non_negative_u32(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_u64()) return static_cast<std::uint32_t>(value->as_u64());
  if (value->is_i64() && value->as_i64() >= 0) return static_cast<std::uint32_t>(value->as_i64());
  return std::nullopt;
}

bool folder_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// A text member under Python's truth: present, not null and true; its str() text.
std::string truthy_text(const json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return {};
  const json::Value* value = object->get(key);
  if (!json::truthy(value)) return {};
  return text::py_str(*value);
}

// The member when it is present and truthy; `bad` is set when it is then not an object.
const json::Value* truthy_object(const json::Value* object, std::string_view key, bool& bad) {
  if (bad || object == nullptr) return nullptr;
  const json::Value* value = object->get(key);
  if (!json::truthy(value)) return nullptr;
  if (!value->is_object()) {
    bad = true;
    return nullptr;
  }
  return value;
}

std::string line_value(std::string_view rest) {
  if (auto comment = rest.find(" #"); comment != std::string_view::npos) rest = rest.substr(0, comment);
  rest = text::trim_space(rest);
  if (rest.size() >= 2 && (rest.front() == '\'' || rest.front() == '"') && rest.back() == rest.front()) {
    rest = rest.substr(1, rest.size() - 2);
  }
  return std::string(rest);
}

ProxySoftware software_at(std::string secret, ControllerAddress address, std::string config_path) {
  ProxySoftware software;
  software.secret = std::move(secret);
  software.address = std::move(address);
  software.config_path = std::move(config_path);
  return software;
}

// The TCP address the file names when its host is a loopback one ("" otherwise).
std::string loopback_controller(const std::string& value) {
  std::size_t colon = value.rfind(':');
  if (colon == std::string::npos) return {};
  std::string_view host = std::string_view(value).substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string lowered = lower(host);
  if (lowered.empty()) return fmt::format("127.0.0.1{}", value);
  if (lowered == "127.0.0.1" || lowered == "localhost" || lowered == "::1") return value;
  return {};
}

}  // namespace

std::vector<std::uint16_t> listening_ports_of_process(std::uint32_t pid, std::optional<std::uint16_t> except) {
  std::vector<std::pair<std::uint64_t, std::uint16_t>> sockets;
  for (bool ipv6 : {false, true}) {
    auto table = sys::read_tcp_table(ipv6);
    if (!table) return {};
    for (const auto& row : *table) {
      if (row.state != sys::kTcpListen) continue;
      if (row.local_address != (ipv6 ? "::1" : "127.0.0.1")) continue;
      sockets.emplace_back(row.inode, row.local_port);
    }
  }
  std::set<std::uint64_t> inodes;
  for (const auto& [inode, port] : sockets) inodes.insert(inode);
  const auto owners = sys::socket_owners(inodes);
  std::vector<std::uint16_t> ports;
  for (const auto& [inode, port] : sockets) {
    auto owner = owners.find(inode);
    if (owner == owners.end() || owner->second != pid) continue;
    if (except && port == *except) continue;
    ports.push_back(port);
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

std::vector<std::string> proxy_process_folders(std::uint32_t pid) {
  std::vector<std::string> folders;
  if (auto args = browser::read_process_command_line_args(pid)) {
    for (std::string_view option : {"-d", "-f"}) {
      auto found = std::find(args->begin(), args->end(), option);
      if (found == args->end() || found + 1 == args->end()) continue;
      const std::string& value = *(found + 1);
      if (option == "-d") {
        folders.push_back(value);
      } else {
        std::string parent = fs::path(value).parent_path().string();
        folders.push_back(parent.empty() ? "." : parent);
      }
    }
  }
  if (auto image = platform::process_image_path(pid)) {
    std::string parent = fs::path(*image).parent_path().string();
    if (!parent.empty()) folders.push_back(parent);
  }
  return folders;
}

std::vector<std::string> find_proxy_software_config_files(const std::vector<std::string>& process_folders) {
  std::vector<std::string> roots;
  for (const auto& folder : process_folders) {
    if (!folder.empty()) roots.push_back(folder);
  }
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME"}) {
    if (auto value = environment_value(name)) roots.push_back(*value);
  }
  // The home folder stands where the user profile folder does on Windows.
  fs::path home = environment_value("HOME").value_or(".");
  roots.push_back((home / ".config").string());
  roots.push_back((home / "Library" / "Application Support").string());

  std::set<std::string> process_roots;
  for (const auto& folder : process_folders) process_roots.insert(lower(folder));
  std::set<std::string> seen;
  std::vector<std::string> candidates;
  for (const auto& root : roots) {
    if (!folder_exists(root)) continue;
    std::vector<fs::path> app_folders;
    if (process_roots.contains(lower(root))) app_folders.emplace_back(root);
    std::error_code error;
    fs::directory_iterator entries(root, error);
    if (error) continue;
    bool failed = false;
    for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
      if (error) {
        failed = true;
        break;
      }
      std::string name = lower(it->path().filename().string());
      bool named = std::any_of(std::begin(kFolderKeywords), std::end(kFolderKeywords),
                               [&](std::string_view key) { return name.find(key) != std::string::npos; });
      if (named && folder_exists(it->path())) app_folders.push_back(it->path());
    }
    if (failed || error) continue;
    for (const auto& folder : app_folders) {
      for (std::string_view sub : kSubFolders) {
        fs::path base = sub.empty() ? folder : folder / sub;
        for (std::string_view file : kConfigNames) {
          std::string path = (base / file).string();
          std::string key = lower(path);
          if (seen.contains(key)) continue;
          std::error_code status_error;
          auto status = fs::status(path, status_error);
          if (status_error || !fs::exists(status) || fs::is_directory(status)) continue;
          seen.insert(key);
          candidates.push_back(path);
        }
      }
    }
  }
  return candidates;
}

std::string controller_pipe_dir() {
  if (auto dir = platform::test_endpoint_text("pipe_dir")) return *dir;
  return environment_value("XDG_RUNTIME_DIR").value_or(std::string());
}

std::vector<std::string> controller_pipe_names() {
  std::string dir = controller_pipe_dir();
  if (dir.empty()) return {};
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) return {};
  std::vector<std::string> names;
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
    if (error) return {};
    std::error_code type_error;
    if (!it->is_socket(type_error) || type_error) continue;
    std::string name = it->path().filename().string();
    std::string lowered = lower(name);
    bool family = lowered.find("mihomo") != std::string::npos || lowered.find("clash") != std::string::npos ||
                  lowered.find("verge") != std::string::npos;
    if (family && !lowered.ends_with("-service")) names.push_back(std::move(name));
  }
  if (error) return {};
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return lower(a).find("mihomo") != std::string::npos && lower(b).find("mihomo") == std::string::npos;
  });
  return names;
}

std::optional<ControllerValues> read_controller_values(const std::string& path) {
  auto bytes = sys::read_file_head(path, kLocatorReadLimit);
  if (!bytes) return std::nullopt;
  return parse_controller_values(*bytes, lower(fs::path(path).extension().string()) == ".json");
}

std::optional<ControllerValues> parse_controller_values(std::string_view bytes, bool json_file) {
  ControllerValues values;
  if (json_file) {
    auto document = json::parse_json_text(bytes);
    if (!document || !document->is_object()) return std::nullopt;
    bool bad = false;
    const json::Value* experimental = truthy_object(&*document, "experimental", bad);
    const json::Value* api = truthy_object(experimental, "clash_api", bad);
    if (bad) return values;
    values.secret = truthy_text(api, "secret");
    values.controller = truthy_text(api, "external_controller");
    return values;
  }
  std::string text = text::utf8_lossy(bytes);
  bool have_secret = false;
  bool have_controller = false;
  bool have_pipe = false;
  for (const auto& line : text::split_lines(text)) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = std::string_view(line).substr(0, colon);
    std::string_view rest = std::string_view(line).substr(colon + 1);
    if (key == "secret" && !have_secret) {
      values.secret = line_value(rest);
      have_secret = true;
    } else if (key == "external-controller" && !have_controller) {
      values.controller = line_value(rest);
      have_controller = true;
    } else if (key == "external-controller-pipe" && !have_pipe) {
      values.pipe = line_value(rest);
      have_pipe = true;
    }
  }
  return values;
}

std::expected<ProxySoftware, std::string> locate_proxy_software(bool process_known, std::uint32_t pid,
                                                                const std::vector<std::uint16_t>& ports) {
  std::vector<std::string> folders;
  if (process_known && pid != 0) folders = proxy_process_folders(pid);
  const std::vector<std::string> pipes = controller_pipe_names();
  const std::string pipe_dir = controller_pipe_dir();
  const std::vector<std::string> candidates = find_proxy_software_config_files(folders);
  std::vector<std::string> secrets;
  for (const auto& path : candidates) {
    auto values = read_controller_values(path);
    if (!values) continue;
    secrets.push_back(values->secret);
    std::string configured = values->pipe;
    if (auto cut = configured.find_last_of("\\/"); cut != std::string::npos) configured = configured.substr(cut + 1);
    if (!values->pipe.empty()) {
      for (const auto& name : pipes) {
        if (name != configured) continue;
        ProxySoftware software = software_at(values->secret, {(fs::path(pipe_dir) / name).string(), ""}, path);
        if (probe_controller(software)) return software;
      }
    }
    std::string tcp = loopback_controller(values->controller);
    if (!tcp.empty()) {
      ProxySoftware software = software_at(values->secret, {"", tcp}, path);
      if (probe_controller(software)) return software;
    }
  }
  std::vector<std::string> distinct;
  for (const auto& secret : secrets) {
    if (std::find(distinct.begin(), distinct.end(), secret) == distinct.end()) distinct.push_back(secret);
  }
  if (std::find(distinct.begin(), distinct.end(), std::string()) == distinct.end()) distinct.emplace_back();
  std::vector<std::uint16_t> sorted = ports;
  std::sort(sorted.begin(), sorted.end());
  for (auto port : sorted) {
    for (const auto& secret : distinct) {
      ProxySoftware software = software_at(secret, {"", fmt::format("127.0.0.1:{}", port)}, "");
      if (probe_controller(software)) return software;
    }
  }
  if (!candidates.empty() || !pipes.empty()) return std::unexpected(std::string(kControllerNotAnswering));
  return std::unexpected(std::string(kNothingFound));
}

std::expected<ProxySoftware, std::string> inspect_proxy_software(const json::Value& owner) {
  auto pid = non_negative_u32(owner.get("pid"));
  std::optional<std::uint16_t> except;
  if (auto port = non_negative_u32(owner.get("port"))) except = static_cast<std::uint16_t>(*port);
  std::vector<std::uint16_t> ports;
  if (pid) ports = listening_ports_of_process(*pid, except);
  return locate_proxy_software(pid.has_value(), pid.value_or(0), ports);
}

std::vector<std::uint16_t> SystemProxySoftwareFinder::listening_ports_of_process(std::uint32_t pid,
                                                                                 std::optional<std::uint16_t> skip) {
  return imports::listening_ports_of_process(pid, skip);
}

std::expected<ProxySoftware, std::string> SystemProxySoftwareFinder::locate_proxy_software(
    std::optional<std::uint32_t> pid, const std::vector<std::uint16_t>& ports) {
  return imports::locate_proxy_software(pid.has_value(), pid.value_or(0), ports);
}

}  // namespace tarvel::imports
