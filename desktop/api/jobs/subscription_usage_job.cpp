#include "desktop/api/jobs/subscription_usage_job.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include "common/json/py_text.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/import/subscription_usage.h"

namespace tarvel::api {

namespace {

constexpr double kAfterSuccess = 1800.0;
constexpr double kFirstWait = 60.0;
// A provider that never finishes its headers would hold up every later run.
constexpr double kAskLimitSeconds = 30.0;

std::string id_text(const json::Value& subscription) {
  const json::Value* id = subscription.get("id");
  if (id == nullptr) return "";
  if (id->is_string()) return id->as_string();
  if (id->is_null()) return "None";
  return json::py_json_dumps(*id, {});
}

json::Value configuration_id(const json::Value& settings) {
  const json::Value* preferences = settings.get("ui_preferences");
  const json::Value* id = preferences != nullptr ? preferences->get("configuration_id") : nullptr;
  return id != nullptr && id->is_string() ? *id : json::Value();
}

const json::Array& subscriptions_of(const json::Value& settings) {
  static const json::Array none;
  const json::Value* list = settings.get("subscriptions");
  return list != nullptr && list->is_array() ? list->as_array() : none;
}

std::shared_ptr<const json::Value> settings_snapshot(DesktopApi& api) {
  std::lock_guard lock(api.app_state_lock);
  return api.settings();
}

// The figures, when the provider reports both `used` and `total`.
std::optional<json::Value> ask(const std::string& url) {
  auto request = imports::subscription_request(url);
  if (!request) return std::nullopt;
  auto header = imports::fetch_subscription_userinfo(*request, kAskLimitSeconds);
  if (!header) return std::nullopt;
  json::Value usage = imports::parse_subscription_userinfo(*header);
  if (usage.get("used") == nullptr || usage.get("total") == nullptr) return std::nullopt;
  return usage;
}

void record_usage_report(DesktopApi& api, const json::Value& before, const json::Value& element, const std::string& id,
            const std::optional<json::Value>& usage) {
  bool changed = false;
  {
    std::lock_guard state(api.app_state_lock);
    std::shared_ptr<const json::Value> now = api.settings();
    if (configuration_id(*now) != configuration_id(before) || api.quitting()) return;
    const json::Array& listed = subscriptions_of(*now);
    if (std::none_of(listed.begin(), listed.end(), [&](const json::Value& e) { return e == element; })) return;
    std::lock_guard lock(api.usage_reports_mutex);
    json::Value* entry = api.usage_reports.find(id);
    if (entry == nullptr || !entry->is_object()) entry = &api.usage_reports.set(id, json::Object{});
    json::Object& kept = entry->as_object();
    if (usage) {
      json::Value figures = *usage;
      if (figures.get("expire") == nullptr) {
        const json::Value* previous = kept.find("usage");
        const json::Value* source = previous != nullptr ? previous : element.get("usage");
        if (const json::Value* expire = source != nullptr ? source->get("expire") : nullptr) {
          figures.as_object().set("expire", *expire);
        }
      }
      kept.set("usage", std::move(figures));
      double wall = api.wall_clock();
      kept.set("usage_checked_at", std::isfinite(wall) ? json::Value(wall) : json::Value());
      kept.set("usage_stale", false);
      changed = true;
    } else {
      const json::Value* stale = kept.find("usage_stale");
      changed = !(stale != nullptr && stale->is_bool() && stale->as_bool());
      kept.set("usage_stale", true);
    }
  }
  if (changed) api.notify_changed();
}

}  // namespace

double usage_wait_seconds(std::uint32_t failures) {
  if (failures == 0) return kAfterSuccess;
  return std::min(kFirstWait * std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(failures, 16)) - 1),
                  kAfterSuccess);
}

std::expected<void, settings::AppError> refresh_subscription_usage_job(SubscriptionUsageState& state,
                                                                       DesktopApi& api) {
  double now = api.clock();
  std::shared_ptr<const json::Value> before = settings_snapshot(api);
  const json::Array& list = subscriptions_of(*before);
  std::set<std::string, std::less<>> ids;
  for (const auto& element : list) ids.insert(id_text(element));
  std::erase_if(state.backoff, [&](const auto& entry) { return !ids.contains(entry.first); });
  for (const auto& element : list) {
    if (api.quitting()) break;
    const json::Value* url_value = element.get("url");
    std::string url = url_value != nullptr && url_value->is_string() ? url_value->as_string() : std::string();
    std::string id = id_text(element);
    bool has_report;
    {
      std::lock_guard lock(api.usage_reports_mutex);
      has_report = api.usage_reports.contains(id);
    }
    std::uint32_t failures = 1;
    if (auto found = state.backoff.find(id); found != state.backoff.end() && found->second.url == url) {
      if (has_report && found->second.next_at > now) continue;
      std::uint32_t earlier = found->second.failures;
      failures = earlier == std::numeric_limits<std::uint32_t>::max() ? earlier : earlier + 1;
    }
    std::optional<json::Value> usage = ask(url);
    if (usage) failures = 0;
    state.backoff[id] = SubscriptionBackoff{url, now + usage_wait_seconds(failures), failures};
    record_usage_report(api, *before, element, id, usage);
  }
  return {};
}

}  // namespace tarvel::api
