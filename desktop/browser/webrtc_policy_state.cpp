#include "desktop/browser/webrtc_policy_state.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/files.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::browser {

std::string caller_uid_text();

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProtected = "disable_non_proxied_udp";
constexpr std::size_t kPolicyFileLimit = 1 << 20;

struct PolicyRow {
  const char* browser;
  const char* folder;
  const char* name;
};
constexpr PolicyRow kPolicies[] = {
    {"Chrome", "/etc/opt/chrome/policies/managed", "WebRtcIPHandling"},
    {"Edge", "/etc/opt/edge/policies/managed", "WebRtcLocalhostIpHandling"},
    {"Chromium", "/etc/chromium/policies/managed", "WebRtcIPHandling"},
};
constexpr const char* kKeys[] = {
    "/etc/opt",      "/etc/opt/chrome",  "/etc/opt/chrome/policies", "/etc/opt/chrome/policies/managed",
    "/etc/opt/edge", "/etc/opt/edge/policies", "/etc/opt/edge/policies/managed",
    "/etc/chromium", "/etc/chromium/policies", "/etc/chromium/policies/managed",
};
constexpr int kUndoOrder[] = {3, 2, 1, 6, 5, 4, 0, 9, 8, 7};

std::mutex root_mutex;
fs::path& root_override() {
  static fs::path root;
  return root;
}

fs::path real_path(const char* path) {
  std::lock_guard lock(root_mutex);
  if (root_override().empty()) return path;
  return root_override() / std::string(path).substr(1);
}

PolicyValueState read_value(const PolicyRow& row) {
  std::error_code ec;
  fs::path folder = real_path(row.folder);
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
    return {PolicyValueState::Kind::Unreadable, ec.message()};
  }
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {PolicyValueState::Kind::Unreadable, ec.message()};
    if (it->path().extension() == ".json" && it->is_regular_file(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  PolicyValueState state;
  for (const fs::path& file : files) {
    auto text = sys::read_file_limited(file.string(), kPolicyFileLimit);
    if (!text) return {PolicyValueState::Kind::Unreadable, fmt::format("{}：{}", file.string(), text.error().text())};
    auto parsed = json::parse_json_text(*text);
    if (!parsed) return {PolicyValueState::Kind::Unreadable, fmt::format("{}：{}", file.string(), parsed.error().message())};
    const json::Value* value = parsed->get(row.name);
    if (value == nullptr) continue;
    if (value->is_string() && value->as_string() == kProtected) {
      if (state.kind == PolicyValueState::Kind::Absent) state.kind = PolicyValueState::Kind::Protected;
      continue;
    }
    if (state.kind == PolicyValueState::Kind::Foreign) continue;
    json::PyJsonOptions compact;
    compact.separators = std::make_pair(std::string(","), std::string(":"));
    compact.ensure_ascii = false;
    state = {PolicyValueState::Kind::Foreign, value->is_string() ? value->as_string() : json::py_json_dumps(*value, compact)};
  }
  return state;
}

PolicyKeyState read_key(const char* path) {
  std::error_code ec;
  fs::directory_iterator it(real_path(path), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
    return {PolicyKeyState::Kind::Unreadable, 0, 0, ec.message()};
  }
  PolicyKeyState key{PolicyKeyState::Kind::Present, 0, 0, {}};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {PolicyKeyState::Kind::Unreadable, 0, 0, ec.message()};
    if (it->is_symlink(ec)) {
      ++key.values;  // anything not a plain folder keeps the folder from being removed
    } else if (it->is_directory(ec)) {
      ++key.subkeys;
    } else {
      ++key.values;
    }
  }
  return key;
}

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::expected<std::set<std::string>, std::string> text_set(const json::Value* value) {
  if (value == nullptr) return std::unexpected(std::string("missing member"));
  if (!value->is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::set<std::string> out;
  for (const json::Value& item : value->as_array()) {
    if (!item.is_string()) return std::unexpected(std::string("invalid type: expected a string"));
    out.insert(item.as_string());
  }
  return out;
}

std::expected<Backup, settings::AppError> parse_record(std::string_view text, bool legacy) {
  auto refused = [](std::string reason) { return std::unexpected(settings::AppError::invalid_json(reason, 0, 0)); };
  json::ReadOptions options;
  options.keep_duplicate_members = true;
  auto parsed = json::parse_json_text(text, options);
  if (!parsed) return std::unexpected(settings::AppError::invalid_json(parsed.error()));
  Backup backup;
  const char* first = legacy ? "originals" : "created_values";
  const json::Value* values = nullptr;
  const json::Value* keys = nullptr;
  if (parsed->is_object()) {
    for (const auto& m : parsed->as_object()) {
      const json::Value** slot = m.key == first ? &values : m.key == "created_keys" ? &keys : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return refused(fmt::format("duplicate field `{}`", m.key));
      *slot = &m.value;
    }
  } else if (parsed->is_array() && parsed->as_array().size() == 2) {
    values = legacy ? &parsed->as_array()[1] : &parsed->as_array()[0];
    keys = legacy ? &parsed->as_array()[0] : &parsed->as_array()[1];
  } else {
    return refused("invalid type: expected a record");
  }
  auto created_keys = text_set(keys);
  if (!created_keys) return refused(created_keys.error());
  backup.created_keys = std::move(*created_keys);
  if (!legacy) {
    auto created_values = text_set(values);
    if (!created_values) return refused(created_values.error());
    backup.created_values = std::move(*created_values);
  } else {
    if (values == nullptr || !values->is_object()) return refused("invalid type: expected a map");
    for (const auto& m : values->as_object()) {
      if (m.value.is_null()) backup.created_values.insert(m.key);
    }
  }
  return backup;
}

std::expected<std::optional<Backup>, settings::AppError> read_record_file(const fs::path& path, bool legacy) {
  auto text = sys::read_file_limited(path.string(), kPolicyFileLimit);
  if (!text) {
    if (text.error().kind() == sys::IoErrorKind::NotFound) return std::optional<Backup>();
    return std::unexpected(settings::AppError::io(text.error()));
  }
  auto parsed = parse_record(*text, legacy);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<Backup>(std::move(*parsed));
}

}  // namespace

std::expected<Backup, settings::AppError> parse_webrtc_policy_backup(std::string_view text) { return parse_record(text, false); }

BrowserPolicyState read_browser_policy_values() {
  BrowserPolicyState state;
  for (std::size_t i = 0; i < 3; ++i) state.values[i] = read_value(kPolicies[i]);
  for (std::size_t k = 0; k < 10; ++k) state.keys[k] = read_key(kKeys[k]);
  return state;
}

std::expected<std::string, settings::AppError> caller_sid_string() { return "S-1-22-1-" + caller_uid_text(); }

std::expected<Backup, settings::AppError> read_webrtc_policy_backup(const fs::path& data_folder, const std::string& sid) {
  auto record = read_record_file(webrtc_policy_record_path(data_folder, sid), false);
  if (!record) return std::unexpected(record.error());
  if (*record) return std::move(**record);
  // The older record is read only in the default data folder.
  const char* home = std::getenv("TARVEL_HOME");
  if (home != nullptr && *home != '\0') return Backup{};
  if (settings::data_dir_override()) return Backup{};
  auto legacy = read_record_file(data_folder / "webrtc-policy-backup.json", true);
  if (!legacy) return std::unexpected(legacy.error());
  return legacy->value_or(Backup{});
}

json::Value webrtc_policy_status(const BrowserPolicyState& state, const Backup& owner) {
  json::Array browsers, missing, external;
  std::vector<std::string> errors;
  for (std::size_t i = 0; i < 3; ++i) {
    const PolicyValueState& v = state.values[i];
    std::string name = kPolicies[i].browser;
    switch (v.kind) {
      case PolicyValueState::Kind::Protected: browsers.push_back(json::Value(name)); break;
      case PolicyValueState::Kind::Absent: missing.push_back(json::Value(name)); break;
      case PolicyValueState::Kind::Foreign:
        external.push_back(json::Value(json::Object{{"browser", name}, {"value", v.text}}));
        break;
      case PolicyValueState::Kind::Unreadable: errors.push_back(fmt::format("无法读取 {} 的 WebRTC 策略：{}", name, v.text)); break;
    }
  }
  for (std::size_t k = 0; k < 10; ++k) {
    if (state.keys[k].kind == PolicyKeyState::Kind::Unreadable && owner.created_keys.contains(kKeys[k])) {
      errors.push_back(fmt::format("无法检查策略文件夹 {}：{}", kKeys[k], state.keys[k].error));
    }
  }
  bool enabled = browsers.size() == 3;
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  json::Object status{{"supported", true},
                      {"enabled", enabled},
                      {"browsers", std::move(browsers)},
                      {"missing", std::move(missing)},
                      {"external", std::move(external)},
                      {"can_undo", !plan_policy_changes(true, state, owner).empty()},
                      {"checked_at", now < 0 ? 0.0 : now}};
  if (!errors.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i > 0) joined.append("。");
      joined.append(errors[i]);
    }
    status.push_back("error", json::Value(std::move(joined)));
  }
  return json::Value(std::move(status));
}

PolicyPlan plan_policy_changes(bool undo, const BrowserPolicyState& state, const Backup& owner) {
  PolicyPlan plan;
  if (!undo) {
    for (int i = 0; i < 3; ++i) {
      if (state.values[i].kind == PolicyValueState::Kind::Absent) plan.set.push_back(i);
    }
    return plan;
  }
  for (int i = 0; i < 3; ++i) {
    if (state.values[i].kind == PolicyValueState::Kind::Protected && owner.created_values.contains(kPolicies[i].browser)) {
      plan.remove.push_back(i);
    }
  }
  for (int k : kUndoOrder) {
    std::string path = kKeys[k];
    const PolicyKeyState& key = state.keys[k];
    if (!owner.created_keys.contains(path) || key.kind != PolicyKeyState::Kind::Present) continue;
    auto files = std::count_if(plan.remove.begin(), plan.remove.end(), [&](int i) { return path == kPolicies[i].folder; });
    auto children = std::count_if(plan.remove_keys.begin(), plan.remove_keys.end(),
                                  [&](int r) { return parent_of(kKeys[r]) == path; });
    if (key.values == static_cast<std::uint32_t>(files) && key.subkeys == static_cast<std::uint32_t>(children)) {
      plan.remove_keys.push_back(k);
    }
  }
  return plan;
}

void prune_policy_record(Backup& owner, const BrowserPolicyState& state) {
  std::set<std::string> values;
  for (int i = 0; i < 3; ++i) {
    auto kind = state.values[i].kind;
    if (owner.created_values.contains(kPolicies[i].browser) &&
        (kind == PolicyValueState::Kind::Protected || kind == PolicyValueState::Kind::Unreadable)) {
      values.insert(kPolicies[i].browser);
    }
  }
  std::set<std::string> keys;
  for (int k = 0; k < 10; ++k) {
    auto kind = state.keys[k].kind;
    if (owner.created_keys.contains(kKeys[k]) && (kind == PolicyKeyState::Kind::Present || kind == PolicyKeyState::Kind::Unreadable)) {
      keys.insert(kKeys[k]);
    }
  }
  owner.created_values = std::move(values);
  owner.created_keys = std::move(keys);
}

std::expected<void, settings::AppError> validate_sid_string(std::string_view sid) {
#ifdef _WIN32
  auto refused = [] { return std::unexpected(settings::AppError::refused("调用者的 Windows 用户 SID 格式无效。")); };
#else
  auto refused = [] { return std::unexpected(settings::AppError::refused("调用者的用户标识（SID）格式无效。")); };
#endif
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t dash = sid.find('-', pos);
    parts.push_back(sid.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  if (parts.size() < 4 || parts.size() > 18 || parts[0] != "S" || parts[1] != "1") return refused();
  for (std::size_t i = 2; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.empty() || part.size() > 15 || (part.size() > 1 && part[0] == '0')) return refused();
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return refused();
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (i == 2 ? n >= (std::uint64_t{1} << 48) : n > UINT32_MAX) return refused();
  }
  return {};
}

fs::path webrtc_policy_record_path(const fs::path& data_folder, const std::string& sid) {
  return data_folder / fmt::format("webrtc-policy-ownership-{}.json", sid);
}

std::string webrtc_policy_record_text(const Backup& owner) {
  auto list = [](const std::set<std::string>& items) {
    json::Array out;
    for (const auto& item : items) out.emplace_back(item);
    return json::Value(std::move(out));
  };
  json::PyJsonOptions compact;
  compact.separators = std::make_pair(std::string(","), std::string(":"));
  return json::py_json_dumps(json::Value(json::Object{{"created_values", list(owner.created_values)}, {"created_keys", list(owner.created_keys)}}),
                             compact);
}

std::expected<void, settings::AppError> write_webrtc_policy_backup(const fs::path& record, const Backup& owner) {
  auto written = sys::replace_file(record.string(), webrtc_policy_record_text(owner));
  if (!written) return std::unexpected(settings::AppError::io(written.error()));
  return {};
}

std::string_view policy_browser(int index) { return kPolicies[index].browser; }
std::string_view policy_folder(int index) { return kPolicies[index].folder; }
std::string_view policy_key(int index) { return kKeys[index]; }

void set_policy_root_for_tests(fs::path root) {
  std::lock_guard lock(root_mutex);
  root_override() = std::move(root);
}

}  // namespace tarvel::browser
