#include "desktop/platform/internet_settings.h"

#include <utility>

#include "common/json/py_text.h"
#include "common/text/py_str.h"
#include "desktop/platform/utf16.h"

namespace tarvel::platform {

namespace {

// Windows' ERROR_BAD_FILE_TYPE: the value's type is one the record cannot carry.
constexpr int kUnsupportedTypeError = 222;

std::vector<char16_t> utf16_units(const std::vector<std::uint8_t>& bytes) {
  std::vector<char16_t> units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return units;
}

void append_utf16le(std::vector<std::uint8_t>& out, std::string_view text) {
  std::vector<std::uint8_t> bytes = utf16le_bytes(text);
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.push_back(0);
  out.push_back(0);
}

json::Value byte_list(const std::vector<std::uint8_t>& bytes) {
  json::Array out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) out.emplace_back(unsigned{b});
  return out;
}

std::uint64_t little_endian(const std::vector<std::uint8_t>& bytes, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | bytes[i];
  return v;
}

json::Value data_of(const RawValue& raw) {
  const std::vector<std::uint8_t>& b = raw.bytes;
  switch (raw.type) {
    case 1: case 2: case 6: {
      std::vector<char16_t> units = utf16_units(b);
      std::size_t end = 0;
      while (end < units.size() && units[end] != 0) ++end;
      return utf8_from_utf16(units.data(), end);
    }
    case 4:
      if (b.size() < 4) return byte_list(b);
      return little_endian(b, 4);
    case 5:
      if (b.size() < 4) return byte_list(b);
      return (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
    case 11:
      if (b.size() < 8) return byte_list(b);
      return json::Value::u64(little_endian(b, 8));
    case 7: {
      std::vector<char16_t> units = utf16_units(b);
      json::Array texts;
      std::size_t start = 0;
      while (start < units.size()) {
        std::size_t end = start;
        while (end < units.size() && units[end] != 0) ++end;
        if (end == start) break;  // an empty string ends the list
        texts.emplace_back(utf8_from_utf16(units.data() + start, end - start));
        start = end + 1;
      }
      return texts;
    }
    default: return byte_list(b);
  }
}

AppError invalid_value(const json::Value& value) {
  return AppError::internal("invalid registry value " + compact_value_text(value));
}

void append_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::string compact_value_text(const json::Value& value) {
  json::PyJsonOptions compact;
  compact.separators = std::pair<std::string, std::string>{",", ":"};
  return json::py_json_dumps(value, compact);
}

std::expected<json::Value, AppError> registry_value_from_raw(const RawValue& raw) {
  if (raw.type >= 12) return std::unexpected(AppError::io(sys::IoError::os(kUnsupportedTypeError)));
  return json::Array{data_of(raw), json::Value(raw.type)};
}

std::expected<RawValue, AppError> raw_from_registry_value(const json::Value& value) {
  const json::Array* list = value.if_array();
  if (list == nullptr || list->size() < 2 || !(*list)[1].is_u64()) return std::unexpected(invalid_value(value));
  const json::Value& data = (*list)[0];
  std::uint64_t type = (*list)[1].as_u64();
  RawValue raw;
  raw.type = static_cast<std::uint32_t>(type);
  if (data.is_string()) {
    if (type != 1 && type != 2 && type != 6) return std::unexpected(invalid_value(value));
    append_utf16le(raw.bytes, data.as_string());
    return raw;
  }
  switch (type) {
    case 4: case 5: case 11: {
      if (!data.is_u64()) return std::unexpected(invalid_value(value));
      std::uint64_t n = data.as_u64();
      if (type == 11) {
        append_le(raw.bytes, n, 8);
      } else if (type == 4) {
        append_le(raw.bytes, n & 0xffffffffu, 4);
      } else {
        for (int shift = 24; shift >= 0; shift -= 8) raw.bytes.push_back(static_cast<std::uint8_t>(n >> shift));
      }
      return raw;
    }
    case 7: {
      const json::Array* texts = data.if_array();
      if (texts == nullptr) return std::unexpected(invalid_value(value));
      for (const json::Value& t : *texts) {
        if (!t.is_string()) return std::unexpected(invalid_value(value));
        append_utf16le(raw.bytes, t.as_string());
      }
      raw.bytes.push_back(0);
      raw.bytes.push_back(0);
      return raw;
    }
    default: {
      const json::Array* items = data.if_array();
      if (items == nullptr) return std::unexpected(invalid_value(value));
      for (const json::Value& item : *items) {
        raw.bytes.push_back(item.is_u64() ? static_cast<std::uint8_t>(item.as_u64() & 0xff) : 0);
      }
      // Types the record cannot carry are stored as the widest number type.
      if (type >= 12) raw.type = 11;
      return raw;
    }
  }
}

std::expected<void, AppError> RecordingProxyChangeNotifier::notify(unsigned option) {
  std::lock_guard lock(mutex_);
  notices_.push_back(option);
  return {};
}

std::vector<unsigned> RecordingProxyChangeNotifier::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::expected<json::Value, AppError> read_internet_settings(const RegistryStore& registry) {
  if (auto opened = registry.open_key(Hive::CurrentUser, kInternetSettingsKey); !opened) {
    return std::unexpected(opened.error());
  }
  json::Object values;
  for (std::string_view name : kProxyValueNames) {
    auto raw = registry.read_value(Hive::CurrentUser, kInternetSettingsKey, name);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) {
      values.push_back(std::string(name), nullptr);
      continue;
    }
    auto value = registry_value_from_raw(**raw);
    if (!value) return std::unexpected(value.error());
    values.push_back(std::string(name), std::move(*value));
  }
  return json::Value(std::move(values));
}

std::expected<void, AppError> write_internet_settings(const RegistryStore& registry, ProxyChangeNotifier& notifier,
                                                      const json::Value& values) {
  if (auto opened = registry.open_key(Hive::CurrentUser, kInternetSettingsKey); !opened) return opened;
  if (const json::Object* members = values.if_object()) {
    for (const json::Member& m : *members) {
      if (m.value.is_null()) {
        if (auto done = registry.delete_value(Hive::CurrentUser, kInternetSettingsKey, m.key); !done) return done;
        continue;
      }
      auto raw = raw_from_registry_value(m.value);
      if (!raw) return std::unexpected(raw.error());
      if (auto done = registry.set_value(Hive::CurrentUser, kInternetSettingsKey, m.key, *raw); !done) return done;
    }
  }
  for (unsigned option : {kSettingsChangedOption, kRefreshOption}) {
    if (const RegistryOpHook& hook = registry.hook()) {
      if (auto gate = hook(RegistryOp::notify, std::to_string(option)); !gate) return gate;
    }
    if (auto told = notifier.notify(option); !told) return told;
  }
  return {};
}

RegistryInternetSettingsStore::RegistryInternetSettingsStore(std::shared_ptr<const RegistryStore> registry,
                                                             std::shared_ptr<ProxyChangeNotifier> notifier)
    : registry_(std::move(registry)), notifier_(std::move(notifier)) {}

std::expected<json::Value, AppError> RegistryInternetSettingsStore::read() { return read_internet_settings(*registry_); }

std::expected<void, AppError> RegistryInternetSettingsStore::write(const json::Value& values) {
  return write_internet_settings(*registry_, *notifier_, values);
}

std::shared_ptr<InternetSettingsStore> default_internet_settings_store() {
  return std::make_shared<RegistryInternetSettingsStore>(std::make_shared<const RegistryStore>(),
                                                         make_system_proxy_change_notifier());
}

std::optional<json::Value> proxy_value_data(const json::Value& values, std::string_view name) {
  const json::Value* member = values.get(name);
  if (member == nullptr) return std::nullopt;
  const json::Array* list = member->if_array();
  if (list == nullptr || list->empty()) return std::nullopt;
  return list->front();
}

std::expected<json::Value, AppError> system_proxy_status(InternetSettingsStore& store) {
  auto values = store.read();
  if (!values) return std::unexpected(values.error());
  auto text_of = [&](std::string_view name) {
    std::optional<json::Value> data = proxy_value_data(*values, name);
    return data ? text::py_str(*data) : std::string();
  };
  std::optional<json::Value> enabled = proxy_value_data(*values, "ProxyEnable");
  json::Object status;
  status.push_back("enabled", enabled.has_value() && enabled->truthy());
  status.push_back("server", text_of("ProxyServer"));
  status.push_back("pac", text_of("AutoConfigURL"));
  return json::Value(std::move(status));
}

}  // namespace tarvel::platform
