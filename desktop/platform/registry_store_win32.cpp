// The registry store over the system's own registry. The hives are the real ones (the
// hive files of the other platforms are not used), and the system matches names without
// regard to case itself.
#include <windows.h>

#include "common/sys/io_error.h"
#include "common/sys/wide_text.h"
#include "desktop/platform/registry_store.h"

namespace tarvel::platform {

namespace {

HKEY root_of(Hive hive) { return hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

std::wstring key_path(std::string_view key) {
  while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  return sys::wide_from_utf8(key);
}

AppError failure(LSTATUS status) { return AppError::io(sys::IoError::os(static_cast<int>(status))); }

class OpenKey {
 public:
  OpenKey() = default;
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  ~OpenKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::expected<void, AppError> run_hook(const RegistryOpHook& hook, RegistryOp op, std::string_view name) {
  if (!hook) return {};
  return hook(op, name);
}

}  // namespace

HiveFiles default_hive_files() { return {}; }

std::expected<void, AppError> RegistryStore::open_key(Hive hive, std::string_view key) const {
  OpenKey open;
  LSTATUS status = RegOpenKeyExW(root_of(hive), key_path(key).c_str(), 0, KEY_READ, open.out());
  if (status != ERROR_SUCCESS) return std::unexpected(failure(status));
  return {};
}

std::expected<std::optional<RawValue>, AppError> RegistryStore::read_value(Hive hive, std::string_view key,
                                                                           std::string_view name) const {
  if (auto gate = run_hook(hook_, RegistryOp::read, name); !gate) return std::unexpected(gate.error());
  OpenKey open;
  LSTATUS status = RegOpenKeyExW(root_of(hive), key_path(key).c_str(), 0, KEY_QUERY_VALUE, open.out());
  if (status != ERROR_SUCCESS) return std::unexpected(failure(status));
  std::wstring value_name = sys::wide_from_utf8(name);
  RawValue raw;
  // The value may grow between the size query and the read: ask again until it fits.
  for (;;) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(raw.bytes.size());
    status = RegQueryValueExW(open.get(), value_name.c_str(), nullptr, &type, raw.bytes.empty() ? nullptr : raw.bytes.data(),
                              &size);
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<RawValue>{};
    if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && raw.bytes.empty() && size > 0)) {
      raw.bytes.resize(size);
      continue;
    }
    if (status != ERROR_SUCCESS) return std::unexpected(failure(status));
    raw.bytes.resize(size);
    raw.type = type;
    return raw;
  }
}

std::expected<void, AppError> RegistryStore::set_value(Hive hive, std::string_view key, std::string_view name,
                                                       const RawValue& value, bool create_key) const {
  if (auto gate = run_hook(hook_, RegistryOp::set, name); !gate) return gate;
  if (value.bytes.size() > MAXDWORD) return std::unexpected(failure(ERROR_INVALID_PARAMETER));
  OpenKey open;
  std::wstring path = key_path(key);
  LSTATUS status = create_key ? RegCreateKeyExW(root_of(hive), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                KEY_SET_VALUE, nullptr, open.out(), nullptr)
                              : RegOpenKeyExW(root_of(hive), path.c_str(), 0, KEY_SET_VALUE, open.out());
  if (status != ERROR_SUCCESS) return std::unexpected(failure(status));
  status = RegSetValueExW(open.get(), sys::wide_from_utf8(name).c_str(), 0, value.type, value.bytes.data(),
                          static_cast<DWORD>(value.bytes.size()));
  if (status != ERROR_SUCCESS) return std::unexpected(failure(status));
  return {};
}

std::expected<void, AppError> RegistryStore::delete_value(Hive hive, std::string_view key, std::string_view name) const {
  if (auto gate = run_hook(hook_, RegistryOp::remove, name); !gate) return gate;
  OpenKey open;
  LSTATUS status = RegOpenKeyExW(root_of(hive), key_path(key).c_str(), 0, KEY_SET_VALUE, open.out());
  if (status != ERROR_SUCCESS) return std::unexpected(failure(status));
  status = RegDeleteValueW(open.get(), sys::wide_from_utf8(name).c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return std::unexpected(failure(status));
  return {};
}


std::expected<std::vector<std::pair<std::string, RawValue>>, AppError> RegistryStore::list_values(
    Hive hive, std::string_view key) const {
  if (auto gate = run_hook(hook_, RegistryOp::read, key); !gate) return std::unexpected(gate.error());
  OpenKey open;
  LSTATUS status = RegOpenKeyExW(root_of(hive), key_path(key).c_str(), 0, KEY_QUERY_VALUE, open.out());
  if (status != ERROR_SUCCESS) return std::unexpected(failure(status));
  std::vector<std::pair<std::string, RawValue>> values;
  for (DWORD index = 0;; ++index) {
    // Value names are at most 16,383 characters; the data grows until it fits.
    std::wstring name(16384, L'\0');
    RawValue raw;
    raw.bytes.resize(2048);
    for (;;) {
      DWORD name_size = static_cast<DWORD>(name.size());
      DWORD type = 0;
      DWORD size = static_cast<DWORD>(raw.bytes.size());
      status = RegEnumValueW(open.get(), index, name.data(), &name_size, nullptr, &type, raw.bytes.data(), &size);
      if (status == ERROR_MORE_DATA) {
        raw.bytes.resize(size > raw.bytes.size() ? size : raw.bytes.size() * 2);
        continue;
      }
      if (status == ERROR_SUCCESS) {
        name.resize(name_size);
        raw.bytes.resize(size);
        raw.type = type;
      }
      break;
    }
    if (status == ERROR_NO_MORE_ITEMS) return values;
    if (status != ERROR_SUCCESS) return std::unexpected(failure(status));
    values.emplace_back(sys::utf8_from_wide(name), std::move(raw));
  }
}

std::expected<std::vector<std::string>, AppError> RegistryStore::list_subkeys(Hive hive, std::string_view key) const {
  if (auto gate = run_hook(hook_, RegistryOp::read, key); !gate) return std::unexpected(gate.error());
  OpenKey open;
  LSTATUS status = RegOpenKeyExW(root_of(hive), key_path(key).c_str(), 0, KEY_ENUMERATE_SUB_KEYS, open.out());
  if (status != ERROR_SUCCESS) return std::unexpected(failure(status));
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    std::wstring name(256, L'\0');
    DWORD size = static_cast<DWORD>(name.size());
    status = RegEnumKeyExW(open.get(), index, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return names;
    if (status != ERROR_SUCCESS) return std::unexpected(failure(status));
    name.resize(size);
    names.push_back(sys::utf8_from_wide(name));
  }
}

std::expected<void, AppError> RegistryStore::delete_key_tree(Hive hive, std::string_view key) const {
  if (auto gate = run_hook(hook_, RegistryOp::remove, key); !gate) return gate;
  std::wstring path = key_path(key);
  if (path.empty()) return std::unexpected(failure(ERROR_INVALID_PARAMETER));
  LSTATUS status = RegDeleteTreeW(root_of(hive), path.c_str());
  if (status == ERROR_SUCCESS) status = RegDeleteKeyW(root_of(hive), path.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return std::unexpected(failure(status));
  return {};
}

}  // namespace tarvel::platform
