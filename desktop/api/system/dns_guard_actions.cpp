#include "desktop/api/system/dns_guard_actions.h"

#include <fmt/format.h>

#include <mutex>

#include "common/sys/file_stamp.h"
#include "desktop/api/state/action_handlers.h"
#include "desktop/import/dns_guard.h"
#include "desktop/import/proxy_locator.h"

namespace tarvel::api {

namespace {

using Result = ActionHandlers::Result;

std::unexpected<AppError> refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }

std::string client_of(const json::Value& owner) {
  const json::Value* client = owner.get("client");
  return client != nullptr && client->is_string() ? client->as_string() : std::string("代理软件");
}

std::optional<std::uint32_t> pid_of(const json::Value& owner) {
  const json::Value* pid = owner.get("pid");
  if (pid == nullptr) return std::nullopt;
  if (pid->is_u64()) return static_cast<std::uint32_t>(pid->as_u64());
  if (pid->is_i64() && pid->as_i64() >= 0) return static_cast<std::uint32_t>(pid->as_i64());
  return std::nullopt;
}

std::optional<json::Value> system_proxy_owner(DesktopApi& api) {
  const auto& find = api.environment().find_system_proxy_owner;
  return find ? find(api) : std::nullopt;
}

json::Value with_guard(json::Value settings, bool on) {
  if (!settings.is_object()) settings = json::Object{};
  settings.as_object().set("dns_guard", on);
  return settings;
}

}  // namespace

std::expected<void, AppError> repair_and_store_dns_guard(DesktopApi& api, const json::Value& owner) {
  auto repair = imports::repair_proxy_software_dns(owner);
  if (!repair) return std::unexpected(repair.error());
  imports::DnsGuardState record;
  record.client = client_of(owner);
  const json::Value* source = repair->result.get("source");
  if (source != nullptr && source->is_string()) {
    if (auto stamp = sys::read_file_stamp(source->as_string())) record.stamp = *stamp;
  }
  record.pid = pid_of(owner);
  record.applied_at = api.wall_clock();
  record.details = std::move(repair->result);
  record.software = std::move(repair->software);
  {
    std::lock_guard lock(api.dns_guard_state_mutex);
    api.dns_guard_state = std::move(record);
  }
  {
    std::lock_guard lock(api.dns_guard_error_mutex);
    api.dns_guard_error.clear();
  }
  api.notify_changed();
  return {};
}

Result ActionHandlers::fix_dns_guard(DesktopApi& api, const json::Value&) {
  std::optional<json::Value> owner = system_proxy_owner(api);
  if (!owner) return refused("系统代理没有指向本机的代理软件，无法自动修复。");
  if (json::truthy(owner->get("tarvel"))) {
    return refused("系统代理由 Tarvel 提供。链路已启用内置 DNS；需要接管系统 DNS 时，请开启「应用出口」中的 TUN。");
  }
  const auto& repair = api.environment().repair_proxy_software_dns;
  if (!repair) return refused("未知操作");
  if (auto repaired = repair(api, *owner); !repaired) return std::unexpected(repaired.error());
  if (auto committed = api.commit_settings(with_guard(*api.current_settings(), true), false, true); !committed) {
    return std::unexpected(committed.error());
  }
  const std::string client = client_of(*owner);
  std::string group;
  {
    std::lock_guard lock(api.dns_guard_state_mutex);
    if (api.dns_guard_state) {
      const json::Value* value = api.dns_guard_state->details.get("group");
      if (value != nullptr && value->is_string()) group = value->as_string();
    }
  }
  api.set_status_message(fmt::format("已开启 DNS 防护：{} 的境外域名改经「{}」解析。", client, group));
  return json::Value(json::Object{
      {"client", client},
      {"group", group},
      {"detail", fmt::format("已开启 DNS 防护：{} 的境外域名改经「{}」用加密 DNS 解析，{} 重新生成配置后 Tarvel 会自动重新应用。",
                             client, group, client)}});
}

Result ActionHandlers::undo_dns_guard(DesktopApi& api, const json::Value&) {
  json::Value settings = *api.current_settings();
  bool stored = false;
  {
    std::lock_guard lock(api.dns_guard_state_mutex);
    stored = api.dns_guard_state.has_value();
  }
  if (!json::truthy(settings.get("dns_guard")) && !stored) return refused("DNS 防护没有开启。");
  if (auto committed = api.commit_settings(with_guard(std::move(settings), false), false, true); !committed) {
    return std::unexpected(committed.error());
  }
  {
    std::lock_guard lock(api.dns_guard_error_mutex);
    api.dns_guard_error.clear();
  }
  std::optional<imports::DnsGuardState> record;
  {
    std::lock_guard lock(api.dns_guard_state_mutex);
    record.swap(api.dns_guard_state);
  }
  std::optional<imports::ProxySoftware> target;
  std::string client;
  if (record) {
    target = record->software;
    client = record->client;
  } else if (auto owner = system_proxy_owner(api); owner && !json::truthy(owner->get("tarvel"))) {
    const json::Value* name = owner->get("client");
    if (name != nullptr && name->is_string()) {
      if (auto found = imports::inspect_proxy_software(*owner)) {
        target = std::move(*found);
        client = name->as_string();
      }
    }
  }
  if (!target || target->config_path.empty()) return json::Value(json::Object{{"detail", "已关闭 DNS 防护。"}});
  if (auto restored = imports::restore_proxy_software_config(*target); !restored) return std::unexpected(restored.error());
  return json::Value(json::Object{{"detail", fmt::format("已关闭 DNS 防护，{} 恢复使用它自己的 DNS 设置。", client)}});
}

}  // namespace tarvel::api
