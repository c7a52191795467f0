#include "desktop/api/system/device_key_actions.h"

#include "common/text/unicode.h"
#include "desktop/api/import/cloud_actions.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/secret_protection.h"

namespace tarvel::api {

using settings::AppError;

std::expected<json::Value, AppError> delete_cloud_device(DesktopApi& api, const json::Value& payload) {
  json::Value copy = *api.current_settings();
  const json::Value* wanted = payload.is_object() ? payload.as_object().find("id") : nullptr;
  const json::Value none;
  const json::Value& id = wanted != nullptr ? *wanted : none;
  const json::Value* devices = copy.get("cloud_devices");
  json::Array kept = other_cloud_devices(devices != nullptr ? *devices : json::Value(), payload);
  if (!copy.is_object()) copy = json::Object{};
  copy.as_object().set("cloud_devices", std::move(kept));
  if (auto committed = api.commit_settings(std::move(copy), false, true); !committed) {
    return std::unexpected(committed.error());
  }
  if (id.is_string()) {
    std::lock_guard lock(api.cloud_status_mutex);
    if (auto it = api.cloud_status_cache.find(id.as_string()); it != api.cloud_status_cache.end()) {
      api.cloud_status_cache.erase(it);
    }
  }
  return json::Value();
}

std::expected<json::Value, AppError> report_guard_status(DesktopApi& api) {
  const auto& build = api.environment().guard_status_report;
  json::Value report = build ? build(api) : json::Value(json::Object{});
  api.notify_changed();
  return report;
}

std::expected<json::Value, AppError> save_ipqs_key(const json::Value& payload) {
  const json::Value* given = payload.is_object() ? payload.as_object().find("key") : nullptr;
  std::string key(given != nullptr && given->is_string() ? text::trim_space(given->as_string()) : std::string_view{});
  if (text::code_point_count(key) > kIpqsKeyMaxChars) return std::unexpected(AppError::refused(std::string(kIpqsKeyTooLong)));
  auto protected_text = settings::protect_secret(json::Value(key));
  if (!protected_text) return std::unexpected(protected_text.error());
  auto written = settings::write_json_file_atomically(settings::data_dir() / "ipqs.json",
                                                      json::Object{{"key", std::move(*protected_text)}});
  if (!written) return std::unexpected(written.error());
  return json::Value(json::Object{{"detail", std::string(kIpqsKeySaved)}});
}

}  // namespace tarvel::api
