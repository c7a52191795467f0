// The user's proxy configuration: four values of the Internet Settings key as one JSON
// record, each value kept with its registry type so that it can be written back as found.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/platform/registry_store.h"

namespace tarvel::platform {

// Read in this order; the record holds exactly these names.
inline constexpr std::string_view kProxyValueNames[] = {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"};

// Option numbers of the change notices, sent in this order after every successful write.
inline constexpr unsigned kSettingsChangedOption = 39;
inline constexpr unsigned kRefreshOption = 37;

// A registry value as [data, type], converted by type; type 12 or more fails (os error 222).
std::expected<json::Value, AppError> registry_value_from_raw(const RawValue& raw);
// The bytes and type to store for a [data, type] list; anything else is the internal error
// "invalid registry value " and the list as compact JSON.
std::expected<RawValue, AppError> raw_from_registry_value(const json::Value& value);

// Compact JSON in member order, characters as they are: the form error texts and test
// tools show values in.
std::string compact_value_text(const json::Value& value);

// Tells the programs that cache the proxy configuration that it changed.
class ProxyChangeNotifier {
 public:
  virtual ~ProxyChangeNotifier() = default;
  virtual std::expected<void, AppError> notify(unsigned option) = 0;
};

// Nothing on this platform caches the setting; the notices are kept for whoever asks.
class RecordingProxyChangeNotifier : public ProxyChangeNotifier {
 public:
  std::expected<void, AppError> notify(unsigned option) override;
  std::vector<unsigned> notices() const;

 private:
  mutable std::mutex mutex_;
  std::vector<unsigned> notices_;
};

// The platform's notifier: WinINet's notices on Windows; elsewhere nothing caches the
// setting, and a recording notifier keeps them.
std::shared_ptr<ProxyChangeNotifier> make_system_proxy_change_notifier();

// What the system-proxy controller holds, so that it runs against any store.
class InternetSettingsStore {
 public:
  virtual ~InternetSettingsStore() = default;
  virtual std::expected<json::Value, AppError> read() = 0;
  virtual std::expected<void, AppError> write(const json::Value& values) = 0;
};

// The four values of the current user's Internet Settings key, or the key's error.
std::expected<json::Value, AppError> read_internet_settings(const RegistryStore& registry);
// Members in the object's order: null deletes, a [data, type] list is set; the first
// failure stops (earlier members stay written, no notice). Then the two notices.
std::expected<void, AppError> write_internet_settings(const RegistryStore& registry, ProxyChangeNotifier& notifier,
                                                      const json::Value& values);

class RegistryInternetSettingsStore : public InternetSettingsStore {
 public:
  RegistryInternetSettingsStore(std::shared_ptr<const RegistryStore> registry,
                                std::shared_ptr<ProxyChangeNotifier> notifier);
  std::expected<json::Value, AppError> read() override;
  std::expected<void, AppError> write(const json::Value& values) override;

 private:
  std::shared_ptr<const RegistryStore> registry_;
  std::shared_ptr<ProxyChangeNotifier> notifier_;
};

// The store over the user's hive with the platform's notifier.
std::shared_ptr<InternetSettingsStore> default_internet_settings_store();

// The data of a member that is a non-empty list; none otherwise.
std::optional<json::Value> proxy_value_data(const json::Value& values, std::string_view name);
// {"enabled": bool, "server": text, "pac": text} from the current values.
std::expected<json::Value, AppError> system_proxy_status(InternetSettingsStore& store);

}  // namespace tarvel::platform
