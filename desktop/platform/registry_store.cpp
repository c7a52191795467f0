#include "desktop/platform/registry_store.h"

#include <fmt/format.h>

#include <limits>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/text/unicode.h"
#include "desktop/platform/registry_hive_lock.h"
#include "desktop/settings/atomic_write.h"
#include "common/sys/files.h"
#include "desktop/settings/file_read.h"

namespace tarvel::platform {

namespace {

// A hive as held in memory: key path -> {value name -> [type, hex bytes]}.
using HiveData = json::Object;

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && a == b) return true;
  return text::to_lower(a) == text::to_lower(b);
}

std::string_view trim_separators(std::string_view key) {
  while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  return key;
}

json::Value* find_named(json::Object& object, std::string_view name) {
  for (json::Member& m : object) {
    if (same_name(m.key, name)) return &m.value;
  }
  return nullptr;
}

const json::Value* find_named(const json::Object& object, std::string_view name) {
  return find_named(const_cast<json::Object&>(object), name);
}

std::optional<RawValue> raw_from_entry(const json::Value& entry) {
  const json::Array* pair = entry.if_array();
  if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_u64() || !(*pair)[1].is_string()) return std::nullopt;
  if ((*pair)[0].as_u64() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  auto bytes = bytes_from_hex((*pair)[1].as_string());
  if (!bytes) return std::nullopt;
  return RawValue{std::move(*bytes), static_cast<std::uint32_t>((*pair)[0].as_u64())};
}

json::Value entry_from_raw(const RawValue& raw) { return json::Array{json::Value(raw.type), json::Value(bytes_to_hex(raw.bytes))}; }

AppError damaged(const std::filesystem::path& file, std::string_view why) {
  return AppError::io(sys::IoError::with_message(
      sys::IoErrorKind::Other, fmt::format("registry hive {} cannot be used: {}", settings::path_text(file), why)));
}

// Every value is checked when the hive is loaded, so a damaged hive stops every
// operation and is never written over.
std::expected<HiveData, AppError> load_hive(const std::filesystem::path& file, Hive hive) {
  auto text = sys::read_whole_file(settings::sys_path(file));
  if (!text) {
    if (text.error().kind() != sys::IoErrorKind::NotFound) return std::unexpected(AppError::io(text.error()));
    HiveData fresh;
    // A user's hive starts with the key the proxy settings live in, as on a new account.
    if (hive == Hive::CurrentUser) fresh.push_back(std::string(kInternetSettingsKey), json::Object{});
    return fresh;
  }
  auto parsed = json::parse_json_text(*text);
  if (!parsed) return std::unexpected(damaged(file, parsed.error().message()));
  if (!parsed->is_object()) return std::unexpected(damaged(file, "not an object"));
  for (const json::Member& key : parsed->as_object()) {
    if (!key.value.is_object()) return std::unexpected(damaged(file, fmt::format("key {} is not an object", key.key)));
    for (const json::Member& value : key.value.as_object()) {
      if (!raw_from_entry(value.value)) {
        return std::unexpected(damaged(file, fmt::format("value {} of key {} is not [type, hex]", value.key, key.key)));
      }
    }
  }
  return std::move(parsed->as_object());
}

std::expected<void, AppError> save_hive(const std::filesystem::path& file, const HiveData& data) {
  json::PyJsonOptions options;
  options.indent = 1;
  std::string text = json::py_json_dumps(json::Value(data), options);
  text.push_back('\n');
  std::string prefix = fmt::format(".{}.", file.filename().string());
  return settings::write_file_durably(file, text, settings::TempFileName{prefix, ""});
}

AppError missing_key() { return AppError::io(sys::IoError::os(2)); }

std::expected<void, AppError> run_hook(const RegistryOpHook& hook, RegistryOp op, std::string_view name) {
  if (!hook) return {};
  return hook(op, name);
}

// One change: lock, load, edit, write when the edit asks for it.
template <typename Edit>
std::expected<void, AppError> change_hive(const std::filesystem::path& file, Hive hive, Edit edit) {
  auto lock = HiveLock::acquire(file);
  if (!lock) return std::unexpected(lock.error());
  auto data = load_hive(file, hive);
  if (!data) return std::unexpected(data.error());
  auto changed = edit(*data);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return {};
  return save_hive(file, *data);
}

}  // namespace

std::expected<void, AppError> RegistryStore::open_key(Hive hive, std::string_view key) const {
  auto data = load_hive(hive_file(hive), hive);
  if (!data) return std::unexpected(data.error());
  if (find_named(*data, trim_separators(key)) == nullptr) return std::unexpected(missing_key());
  return {};
}

std::expected<std::optional<RawValue>, AppError> RegistryStore::read_value(Hive hive, std::string_view key,
                                                                           std::string_view name) const {
  if (auto gate = run_hook(hook_, RegistryOp::read, name); !gate) return std::unexpected(gate.error());
  auto data = load_hive(hive_file(hive), hive);
  if (!data) return std::unexpected(data.error());
  const json::Value* values = find_named(*data, trim_separators(key));
  if (values == nullptr) return std::unexpected(missing_key());
  const json::Value* entry = find_named(values->as_object(), name);
  if (entry == nullptr) return std::optional<RawValue>{};
  return raw_from_entry(*entry);
}

std::expected<void, AppError> RegistryStore::set_value(Hive hive, std::string_view key, std::string_view name,
                                                       const RawValue& value, bool create_key) const {
  if (auto gate = run_hook(hook_, RegistryOp::set, name); !gate) return gate;
  std::string_view path = trim_separators(key);
  return change_hive(hive_file(hive), hive, [&](HiveData& data) -> std::expected<bool, AppError> {
    json::Value* values = find_named(data, path);
    if (values == nullptr) {
      if (!create_key) return std::unexpected(missing_key());
      values = &data.push_back(std::string(path), json::Object{});
    }
    json::Object& object = values->as_object();
    json::Value entry = entry_from_raw(value);
    if (json::Value* existing = find_named(object, name)) {
      if (*existing == entry) return false;
      *existing = std::move(entry);
    } else {
      object.push_back(std::string(name), std::move(entry));
    }
    return true;
  });
}

std::expected<void, AppError> RegistryStore::delete_value(Hive hive, std::string_view key, std::string_view name) const {
  if (auto gate = run_hook(hook_, RegistryOp::remove, name); !gate) return gate;
  std::string_view path = trim_separators(key);
  return change_hive(hive_file(hive), hive, [&](HiveData& data) -> std::expected<bool, AppError> {
    json::Value* values = find_named(data, path);
    if (values == nullptr) return std::unexpected(missing_key());
    json::Object& object = values->as_object();
    for (const json::Member& m : object) {
      if (same_name(m.key, name)) {
        std::string stored = m.key;
        object.erase(stored);
        return true;
      }
    }
    return false;
  });
}

namespace {

// The stored key is `key` itself (0), lies below it (1), or neither (-1).
int relation(std::string_view stored, std::string_view key) {
  if (same_name(stored, key)) return 0;
  if (stored.size() > key.size() && stored[key.size()] == '\\' && same_name(stored.substr(0, key.size()), key)) return 1;
  return -1;
}

}  // namespace

std::expected<std::vector<std::pair<std::string, RawValue>>, AppError> RegistryStore::list_values(
    Hive hive, std::string_view key) const {
  if (auto gate = run_hook(hook_, RegistryOp::read, key); !gate) return std::unexpected(gate.error());
  auto data = load_hive(hive_file(hive), hive);
  if (!data) return std::unexpected(data.error());
  std::string_view path = trim_separators(key);
  bool exists = false;
  bool read = false;
  std::vector<std::pair<std::string, RawValue>> values;
  for (const json::Member& stored : *data) {
    int how = relation(stored.key, path);
    if (how < 0) continue;
    exists = true;
    if (how != 0 || read) continue;
    read = true;
    for (const json::Member& value : stored.value.as_object()) {
      if (auto raw = raw_from_entry(value.value)) values.emplace_back(value.key, std::move(*raw));
    }
  }
  if (!exists) return std::unexpected(missing_key());
  return values;
}

std::expected<std::vector<std::string>, AppError> RegistryStore::list_subkeys(Hive hive, std::string_view key) const {
  if (auto gate = run_hook(hook_, RegistryOp::read, key); !gate) return std::unexpected(gate.error());
  auto data = load_hive(hive_file(hive), hive);
  if (!data) return std::unexpected(data.error());
  std::string_view path = trim_separators(key);
  bool exists = false;
  std::vector<std::string> names;
  for (const json::Member& stored : *data) {
    int how = relation(stored.key, path);
    if (how < 0) continue;
    exists = true;
    if (how == 0) continue;
    std::string_view rest = std::string_view(stored.key).substr(path.size() + 1);
    std::string_view name = rest.substr(0, rest.find('\\'));
    if (name.empty()) continue;
    bool known = false;
    for (const std::string& taken : names) known = known || same_name(taken, name);
    if (!known) names.emplace_back(name);
  }
  if (!exists) return std::unexpected(missing_key());
  return names;
}

std::expected<void, AppError> RegistryStore::delete_key_tree(Hive hive, std::string_view key) const {
  if (auto gate = run_hook(hook_, RegistryOp::remove, key); !gate) return gate;
  std::string_view path = trim_separators(key);
  if (path.empty()) return std::unexpected(AppError::refused("the hive's root cannot be removed"));
  return change_hive(hive_file(hive), hive, [&](HiveData& data) -> std::expected<bool, AppError> {
    HiveData kept;
    bool removed = false;
    for (json::Member& stored : data) {
      if (relation(stored.key, path) >= 0) {
        removed = true;
      } else {
        kept.push_back(std::move(stored.key), std::move(stored.value));
      }
    }
    if (removed) data = std::move(kept);
    return removed;
  });
}

}  // namespace tarvel::platform
