/*
 * Turns the TUN service's state and answers into a report of what is wrong and what to do next,
 * and carries out guard switches. A report goes from the service state to a question over the
 * running core's connection or the guard link, then to the legacy program check, and ends as the
 * cached copy on the state object. The capture check looks at rights, proxy settings and adapters
 * in that order and stops at the first refusal. The switch steps change the core before they
 * commit settings, so a failed apply leaves the saved settings alone.
 */
#include "desktop/api/system/api_system.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>

#include "common/crypto/digest.h"
#include "common/sys/app_clock.h"
#include "common/sys/files.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/platform/elevation.h"
#include "desktop/core/config_request.h"
#include "desktop/core/core_process.h"
#include "desktop/platform/network_adapters.h"
#include "desktop/platform/registry_store.h"
#include "desktop/platform/test_endpoints.h"
#include "desktop/platform/tun_service.h"
#include "desktop/settings/file_read.h"
#include "desktop/settings/profile_actions.h"
#include "tarvel/build_values.h"

namespace tarvel::api {

using settings::AppError;
using settings::ErrorCode;

namespace {

#ifdef _WIN32
constexpr std::string_view kCaptureNeedsAdmin = "应用绑定需要管理员权限。请在启动时允许 Tarvel 以管理员身份重新打开。";
constexpr std::string_view kSystemProxySet = "检测到 Windows 系统代理或 PAC。先关闭它，再启动应用绑定。";
#else
// Linux has no elevated start: capture goes through the TUN service.
constexpr std::string_view kCaptureNeedsAdmin = kCaptureNeedsTunService;
constexpr std::string_view kSystemProxySet = "检测到系统代理或 PAC 已开启。先关闭 Tarvel 系统代理，再启动应用绑定。";
#endif
constexpr std::string_view kOwnTunStillUp =
    "Tarvel 自己的 TUN 网卡仍处于启用状态，通常是上次没有正常退出。请稍等几秒再启动；如果仍然提示，请重启电脑。";
constexpr std::string_view kStartCoreFirst = "请先启动链路。";

// A missing member and one that is not a string both read as empty text, so callers can compare at
// once.
std::string text_member(const json::Value& value, std::string_view name) {
  const json::Value* member = value.get(name);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// Only a boolean true counts; a null pointer, 1 or "yes" is false.
bool is_true(const json::Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

json::Value unavailable_report(std::string_view action, std::string error) {
  return json::Object{{"unavailable", true}, {"service_action", std::string(action)}, {"error", std::move(error)}};
}

// States other than the two named, such as "paused" or "start_pending", fall through to "retry".
json::Value report_for_state(const std::string& state) {
  if (state == "missing") return unavailable_report("install", std::string(kServiceMissing));
  if (state == "stopped") return unavailable_report("start", std::string(kServiceStopped));
  return unavailable_report("retry", std::string(kServiceUnreadable));
}

// Only a file of the old service's size is hashed; one that grew since is not that program.
std::optional<std::string> read_service_program(const std::filesystem::path& path) {
  auto bytes = sys::read_file_limited(settings::sys_path(path), static_cast<std::size_t>(kLegacyServiceSize));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::string legacy_service_sha256() {
  return platform::test_endpoint_text("legacy_service_sha256").value_or(build_values::legacy_service_sha256);
}

// Trims white space, then takes the text between a leading quote and the next one: "/opt/a b/svc"
// --run gives /opt/a b/svc. Without a leading quote the arguments stay attached. A missing closing
// quote takes the rest, and blank text gives an empty path.
std::string registered_program_path(std::string_view registered) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t begin = registered.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  std::string_view text = registered.substr(begin, registered.find_last_not_of(kSpace) - begin + 1);
  if (!text.starts_with('"')) return std::string(text);
  text.remove_prefix(1);
  return std::string(text.substr(0, text.find('"')));
}

LegacyServiceCache::LegacyServiceCache(Reader reader) : reader_(std::move(reader)) {}

// Looks the file up by path, size and write time, and reads it only on a miss with the legacy
// size. The digest is not part of the key, so one cache has to be asked with one digest
// throughout.
bool LegacyServiceCache::is_legacy(const std::string& registered, const std::string& digest) {
  const std::filesystem::path path = registered_program_path(registered);
  std::error_code error;
  const std::uint64_t size = std::filesystem::file_size(path, error);
  if (error) return false;
  const auto written = std::filesystem::last_write_time(path, error);
  if (error) return false;
  const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  const std::int64_t modified_ns = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  {
    // This block ends before the read, so the mutex is not held while a file of over five million
    // bytes is loaded and hashed.
    std::lock_guard lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
      return entry.path == path && entry.size == size && entry.modified_ns == modified_ns;
    });
    if (found != entries_.end()) {
      // Copied before the erase, which would invalidate a reference into the vector. Going to the
      // back marks it as most recently used.
      Entry entry = *found;
      entries_.erase(found);
      entries_.push_back(entry);
      return entry.legacy;
    }
  }
  bool legacy = false;
  // Another size settles the answer as false without a read, and that finding is cached too.
  if (size == kLegacyServiceSize) {
    std::optional<std::string> bytes = reader_(path);
    // Not cached, so the next call tries to read the file again.
    if (!bytes) return false;
    legacy = crypto::hex_lower(crypto::sha256(*bytes)) == digest;
  }
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{path, size, modified_ns, legacy});
  // The front has gone unused longest: with A, B, C and D held, adding E drops A.
  if (entries_.size() > 4) entries_.erase(entries_.begin());
  return legacy;
}

LegacyServiceCache& legacy_service_cache() {
  // Made on first use and not deleted, so a thread still running at exit does not find it
  // destroyed.
  static auto* cache = new LegacyServiceCache(read_service_program);
  return *cache;
}

void store_guard_status(DesktopApi& api, json::Value report) {
  std::lock_guard lock(api.last_guard_status_mutex);
  api.last_guard_status = std::move(report);
}

// Failures become reports too, so the caller gets an object in every case. A refusal gives
// "repair", another error "retry", a named version lacking a feature "upgrade", and a legacy
// program without a version "repair".
json::Value guard_status_report(DesktopApi& api) {
  settings::CaptureRights& rights = api.capture_rights();
  json::Value report;
  if (std::string state = rights.tun_service_state(); state != "running") {
    report = report_for_state(rights.tun_service_state());
  } else {
    // A core run by the service holds the service's connection: ask over it.
    std::shared_ptr<core::ServiceCoreSession> session = api.backend().service_session();
    const auto& link = api.environment().guard_link;
    // The session goes before the link. With neither, an I/O error made here takes the same path
    // as a lost connection and ends as "retry".
    std::expected<json::Value, AppError> reply =
        session ? session->session_request("guard_status", json::Object{})
        : link  ? link->call("guard_status", std::nullopt)
                : std::unexpected(AppError{ErrorCode::io_error, std::string(platform::kTunConnectFailed)});
    if (!reply) {
      report = reply.error().code == ErrorCode::action_refused
                   ? unavailable_report("repair", fmt::format("{}{}", kGuardStatusRefused, reply.error().message))
                   : unavailable_report("retry", fmt::format("{}{}", kServiceNotConnected, reply.error().message));
    } else {
      // A reply such as null becomes an empty object, so the members below can be read and set.
      report = reply->is_object() ? std::move(*reply) : json::Value(json::Object{});
      json::Object& members = report.as_object();
      if (json::truthy(members.find("service_version"))) {
        // A service that names its version is not the legacy build, so a flag set earlier no
        // longer applies. An empty version is not truthy and goes to the legacy check instead.
        api.legacy_guard_service.store(false);
        if (!(is_true(members.find("guard_switch")) && is_true(members.find("mail_verdict")) &&
              is_true(members.find("wfp")))) {
          members.set("error", std::string(kServiceUpgrade));
          members.set("service_action", "upgrade");
        }
      } else {
        // A set flag decides without touching the file. A finding made from the file is not
        // written back to the flag.
        bool legacy = api.legacy_guard_service.load();
        if (!legacy) {
          if (std::optional<std::string> registered = platform::tun_service_binary_path()) {
            legacy = legacy_service_cache().is_legacy(*registered, legacy_service_sha256());
          }
        }
        if (legacy) {
          members.set("error", std::string(kLegacyServiceRepair));
          members.set("service_action", "repair");
        }
      }
    }
  }
  // Only a "repair" report lets the wait time stand; the other outcomes end the wait.
  if (text_member(report, "service_action") != "repair") api.guard_service_wait_until.store(sys::kNever);
  const double now = api.wall_clock();
  // JSON has no number for NaN or infinity, so such a clock value is stored as null; a negative
  // one becomes 0.
  if (std::isfinite(now)) {
    report.as_object().set("checked_at", std::max(now, 0.0));
  } else {
    report.as_object().set("checked_at", json::Value());
  }
  store_guard_status(api, report);
  return report;
}

// ---- adapters and capture prerequisites -----------------------------------------------

std::expected<std::vector<TunAdapter>, AppError> list_network_adapters() {
  auto adapters = platform::list_adapters();
  if (!adapters) return std::unexpected(adapters.error());
  std::vector<TunAdapter> out;
  out.reserve(adapters->size());
  for (const auto& adapter : *adapters) {
    out.push_back(TunAdapter{adapter.friendly_name, adapter.description, adapter.adapter_name});
  }
  return out;
}

// Joins friendly name, description and driver entry into one text per adapter and searches it
// without regard to case. A renamed adapter can thus still be found by its description or driver.
std::expected<std::vector<std::string>, AppError> enabled_tun_adapters() {
  static const text::Regex pattern =
      text::Regex::must("Wintun|Mihomo|Clash|WireGuard|Tarvel(?:Guard)?Tun", text::RegexFlags{.case_insensitive = true});
  auto adapters = list_network_adapters();
  if (!adapters) return std::unexpected(AppError::refused(std::string(kTunAdaptersUnreadable)));
  platform::DriverMap drivers = platform::adapter_driver_info();
  std::vector<std::string> names;
  for (const TunAdapter& adapter : *adapters) {
    auto driver = drivers.find(text::to_lower(adapter.adapter_name));
    std::string all = fmt::format("{} {} {}", adapter.friendly_name, adapter.description,
                                  driver != drivers.end() ? driver->second : std::string());
    if (pattern.contains_match(all)) names.push_back(adapter.friendly_name);
  }
  return names;
}

namespace {

// Registry value types whose data is a text, a number, or nothing at all.
bool registry_value_set(const platform::RawValue& value) {
  constexpr std::uint32_t kNone = 0, kSz = 1, kExpandSz = 2, kDword = 4, kDwordBigEndian = 5, kMultiSz = 7,
                          kQword = 11;
  const auto& bytes = value.bytes;
  auto any_byte = [&] { return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; }); };
  switch (value.type) {
    case kNone:
      return false;
    case kSz:
    case kExpandSz:
    case kMultiSz:
      // Whole UTF-16 units only; a stray last byte is not a unit.
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        if (bytes[i] != 0 || bytes[i + 1] != 0) return true;
      }
      return false;
    case kDword:
    case kDwordBigEndian:
    case kQword:
      return any_byte();
    default:
      return !bytes.empty();
  }
}

}  // namespace

std::expected<void, AppError> check_capture_prerequisites(settings::CaptureRights& rights, bool proxy_allowed,
                                                          bool ignore_guard_adapter) {
  // Either right is enough; the service state is not asked for when the user is an administrator.
  if (!rights.is_user_an_admin() && rights.tun_service_state() != "running") {
    // Asking for the elevated start would be a dead end where there is none.
    return std::unexpected(AppError::refused(
        std::string(platform::can_relaunch_elevated() ? kCaptureNeedsAdmin : kCaptureNeedsTunService)));
  }
  const platform::RegistryStore registry;
  // A missing key or unreadable value refuses nothing; only a value that was read and is set does.
  if (registry.open_key(platform::Hive::CurrentUser, platform::kInternetSettingsKey)) {
    for (std::string_view name : {"ProxyEnable", "AutoConfigURL"}) {
      auto value = registry.read_value(platform::Hive::CurrentUser, platform::kInternetSettingsKey, name);
      if (!proxy_allowed && value && *value && registry_value_set(**value)) {
        return std::unexpected(AppError::refused(std::string(kSystemProxySet)));
      }
    }
  }
  auto adapters = enabled_tun_adapters();
  if (!adapters) return std::unexpected(adapters.error());
  std::vector<std::string> names = std::move(*adapters);
  // The comparison is exact, so TarvelTun stays in the list and is refused below.
  if (ignore_guard_adapter) std::erase(names, "TarvelGuardTun");
  if (names.empty()) return {};
  // Checked before the general message, so it wins even when other adapters are up: its remedy is
  // to wait, not to close another program.
  if (std::find(names.begin(), names.end(), "TarvelTun") != names.end()) {
    return std::unexpected(AppError::refused(std::string(kOwnTunStillUp)));
  }
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += "、";
    joined += name;
  }
  return std::unexpected(
      AppError::refused(fmt::format("检测到已启用的 TUN 网卡：{}。先关闭 Clash Verge 或其他代理的 TUN，再启动应用绑定。", joined)));
}

std::expected<void, AppError> MachineCaptureChecks::check_capture_prerequisites(bool proxy_allowed,
                                                                                bool ignore_guard_adapter) {
  // The qualifier is needed: inside the class the plain name finds the member, which hides the
  // free function.
  return api::check_capture_prerequisites(*rights_, proxy_allowed, ignore_guard_adapter);
}

std::expected<std::vector<std::string>, AppError> MachineCaptureChecks::enabled_tun_adapters() {
  // Without the qualifier this would call itself without end.
  return api::enabled_tun_adapters();
}

// ---- guard steps of the switch actions ------------------------------------------------

std::expected<json::Value, AppError> switch_service_guard(DesktopApi& api,
                                                          const std::shared_ptr<core::ServiceCoreSession>& session,
                                                          const json::Value& settings,
                                                          const std::optional<json::Value>& policy) {
  const auto& link = api.environment().guard_link;
  if (!session) {
    if (!link) return std::unexpected(AppError::refused(std::string(platform::kTunConnectFailed)));
    return settings::send_guard_set(policy ? *policy : json::Value(), *link);
  }
  json::Object request{{"spec", policy ? *policy : json::Value()}, {"settings", core::build_service_settings(settings)}};
  const auto began = std::chrono::steady_clock::now();
  auto reply = session->session_request("guard_switch", request);
  // A failed switch returns before the guard flag is touched, so the session still tells what was
  // in force before.
  if (!reply) return reply;
  // Taken before the timings request, so that request's own round trip is not counted.
  const auto took = std::chrono::steady_clock::now() - began;
  auto timings = session->session_request("timings", json::Object{});
  if (link) {
    link->log_service_timings("guard_switch", std::chrono::duration_cast<std::chrono::nanoseconds>(took), timings);
  } else {
    platform::log_service_timings("guard_switch", std::chrono::duration_cast<std::chrono::nanoseconds>(took), timings);
  }
  // The flag follows the policy sent, not the reply's "active": {"rules": []} sets it, null or no
  // policy clears it.
  session->set_system_guard(policy.has_value() && !policy->is_null());
  return reply;
}

std::expected<void, AppError> apply_guard_and_commit(DesktopApi& api, bool on, bool active, json::Value settings,
                                                     const json::Value& running, const json::Value& config) {
  if (on && !active) return std::unexpected(AppError::refused(std::string(kGuardAdapterNotReady)));
  // Switching off gets here whatever active says. When the commit below fails, the core is already
  // on the running settings, which the caller has to allow for.
  if (auto applied = api.backend().apply_route_runtime(running, config); !applied) return applied;
  return api.commit_settings(std::move(settings), false, true);
}

// Without a running core only the settings change. With one, a copy of the last start request is
// edited, turned into a config, applied and then committed; a failure in one of these steps puts
// the core back on the untouched request.
std::expected<json::Value, AppError> set_exit_guard(DesktopApi& api, bool on) {
  json::Value edited = *api.current_settings();
  if (!edited.is_object()) edited = json::Object{};
  edited.as_object().erase("claude_monitor_enabled");
  edited.as_object().set("exit_guard_enabled", on);
  core::Backend& engine = api.backend();
  if (!engine.core_running()) {
    if (auto committed = api.commit_settings(std::move(edited), false, true); !committed) {
      return std::unexpected(committed.error());
    }
    return json::Value();
  }
  std::optional<json::Value> previous = engine.last_start_request();
  // Without the last request there is nothing to go back to, so this is refused before the core or
  // the settings change.
  if (!previous) return std::unexpected(AppError::refused(std::string(kStartCoreFirst)));
  json::Value running = *previous;
  if (!running.is_object()) running = json::Object{};
  running.as_object().set("exit_guard_enabled", on);

  // Keeps the first failure while the restore runs.
  std::expected<void, AppError> first;
  if (auto config = api.generate_core_config(running, false); !config) {
    first = std::unexpected(config.error());
  } else if (auto applied = engine.apply_route_runtime(running, *config); !applied) {
    first = applied;
  } else if (auto committed = api.commit_settings(std::move(edited), false, true); !committed) {
    first = committed;
  } else {
    // Updated last, so the request carries the new switch only once core and settings both have
    // it.
    engine.set_last_start_request(std::move(running));
    return json::Value();
  }
  // The config is generated again from the old request. A failed restore returns its own error in
  // place of the first one.
  auto config = api.generate_core_config(*previous, false);
  if (!config) return std::unexpected(config.error());
  if (auto restored = engine.apply_route_runtime(*previous, *config); !restored) {
    return std::unexpected(restored.error());
  }
  return std::unexpected(first.error());
}

// ---- the guard status action ------------------------------------------------------------

std::expected<json::Value, AppError> report_guard_status(DesktopApi& api) {
  const auto& build = api.environment().guard_status_report;
  // An environment without a report builder gives an empty object.
  json::Value report = build ? build(api) : json::Value(json::Object{});
  api.notify_changed();
  return report;
}

ActionHandlers::Result ActionHandlers::report_guard_status(DesktopApi& api, const json::Value&) {
  return api::report_guard_status(api);
}

}  // namespace tarvel::api
