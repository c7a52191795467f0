// Pointing the user's proxy setting at our local listener and giving the user's own
// setting back after a stop, a crash or a kill, without undoing what the user changed in
// the meantime. A journal of the values found and written is on disk before the
// registry is touched; restoring puts a value back only where the registry still holds
// what we wrote.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/platform/internet_settings.h"

namespace tarvel::platform {

inline constexpr std::string_view kProxyJournalName = "system-proxy-backup.json";
inline constexpr std::string_view kProxyJournalSetAsideName = "system-proxy-backup.json.corrupt";
inline constexpr std::string_view kAppliedProxyOverride = "<local>;localhost;127.*;[::1]";

// One per engine (kept behind the engine's lock), plus a temporary one at start-up.
struct SystemProxy {
  explicit SystemProxy(std::shared_ptr<InternetSettingsStore> store_) : store(std::move(store_)) {}

  // "127.0.0.1:<port>" while this object has the proxy applied; empty otherwise.
  std::string applied_endpoint;
  std::shared_ptr<InternetSettingsStore> store;
  // "registry_read", "proxy_disabled", "endpoint_changed", or none while as applied.
  std::optional<std::string> last_state;
};

// With no port: nothing is read or written.
std::expected<void, AppError> apply_system_proxy(SystemProxy& proxy, std::optional<std::uint16_t> port);
// The applied endpoint while the registry still shows it, else the empty text.
std::expected<std::string, AppError> check_system_proxy(SystemProxy& proxy);
std::expected<void, AppError> restore_system_proxy(SystemProxy& proxy);

std::filesystem::path proxy_journal_path();
std::expected<json::Value, AppError> read_proxy_journal();
std::expected<void, AppError> write_proxy_journal(const json::Value& journal);
void log_system_proxy_change(SystemProxy& proxy, std::optional<std::string_view> state);

// The four values written while the proxy is applied, for this endpoint.
json::Value applied_proxy_values(std::string_view endpoint);
// A journal that restoring can rely on: "before" and "applied" objects holding all four
// names, each null or [anything, non-negative integer].
bool valid_proxy_journal(const json::Value& journal);
// The server text names this machine: "[::1]", "localhost" or 127.x.y.z, with or without a port.
bool names_loopback_host(std::string_view server);

}  // namespace tarvel::platform
