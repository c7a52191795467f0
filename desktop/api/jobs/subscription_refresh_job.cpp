#include "desktop/api/jobs/subscription_refresh_job.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/import/subscription_update.h"

namespace tarvel::api {

namespace {

constexpr double kRefreshAge = 43200.0;
constexpr double kFirstWait = 60.0;
constexpr double kLongestWait = 3600.0;
constexpr std::string_view kLane = "subscription";

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::string> configuration_id(const json::Value& settings) {
  const json::Value* preferences = settings.get("ui_preferences");
  const json::Value* id = preferences != nullptr ? preferences->get("configuration_id") : nullptr;
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->as_string();
}

const json::Array& subscriptions_of(const json::Value& settings) {
  static const json::Array none;
  const json::Value* list = settings.get("subscriptions");
  return list != nullptr && list->is_array() ? list->as_array() : none;
}

bool listed(const json::Value& settings, const json::Value& element) {
  const json::Array& list = subscriptions_of(settings);
  return std::any_of(list.begin(), list.end(), [&](const json::Value& e) { return e == element; });
}

bool refresh_off(const json::Value& settings) {
  const json::Value* on = settings.get("auto_refresh_subscriptions");
  return on != nullptr && on->is_bool() && !on->as_bool();
}

std::string text_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

bool due_by_age(const json::Value& element, double wall) {
  const json::Value* updated = element.get("updated");
  if (updated == nullptr || !updated->is_string()) return true;
  auto at = rfc3339_seconds(updated->as_string());
  if (!at) return true;
  double age = std::max(wall, 0.0) - static_cast<double>(*at);
  return !(age >= 0 && age < kRefreshAge);
}

struct LaneHold {
  TaskLane& lane;
  ~LaneHold() { release_lane(lane); }
};

enum class Outcome { success, failure, not_counted };

Outcome attempt(DesktopApi& api, const json::Value& element, const std::optional<std::string>& start_id) {
  const DesktopApiEnvironment& environment = api.environment();
  std::string url = text_member(element, "url");
  if (!environment.import_services) return Outcome::failure;
  auto download = environment.import_services->download_subscription(url);
  if (!download) return Outcome::failure;
  {
    std::unique_lock lock(api.operation_slot.mutex);
    api.operation_slot.freed.wait(lock, [&] { return !api.operation_slot.taken; });
    api.operation_slot.taken = true;
  }
  struct SlotHold {
    OperationSlot& slot;
    ~SlotHold() { release_operation_slot(slot); }
  } hold{api.operation_slot};
  std::shared_ptr<const json::Value> now = api.settings();
  if (api.quitting() || refresh_off(*now) || configuration_id(*now) != start_id || !listed(*now, element)) {
    return Outcome::not_counted;
  }
  if (!environment.apply_subscription_change) return Outcome::not_counted;
  auto changed = environment.apply_subscription_change(*now, url, text_member(element, "name"), *download);
  if (!changed) return Outcome::failure;
  auto verified = api.dispatch().verify_route_groups(std::move(*changed), "");
  if (!verified) return Outcome::failure;
  std::optional<json::Value> pending;
  if (verified->has_value()) pending = std::move(*download);
  record_pending_update(api, text_member(element, "id"), std::move(pending));
  return Outcome::success;
}

}  // namespace

std::optional<std::int64_t> rfc3339_seconds(std::string_view text) {
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  if (!year || !month || !day || text.size() < 19 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  auto second = digits(text, 17, 2);
  if (!hour || !minute || !second || text[13] != ':' || text[16] != ':') return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*month == 2 && *day == 29 && !leap) return std::nullopt;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    std::size_t begun = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == begun) return std::nullopt;
  }
  std::int64_t offset = 0;
  std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    auto hours = digits(zone, 1, 2);
    auto minutes = digits(zone, 4, 2);
    if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    offset = (*hours * 3600 + *minutes * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

double refresh_wait_seconds(std::uint32_t failures) {
  return std::min(kFirstWait * std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(failures, 16)) - 1),
                  kLongestWait);
}

std::expected<void, settings::AppError> refresh_subscriptions_job(SubscriptionRefreshState& state, DesktopApi& api) {
  std::shared_ptr<const json::Value> first = api.settings();
  const json::Array& list = subscriptions_of(*first);
  std::optional<std::string> start_id = configuration_id(*first);
  if (start_id != state.last_configuration_id) {
    state.backoff.clear();
    state.last_configuration_id = start_id;
  }
  std::set<std::string, std::less<>> ids;
  for (const auto& element : list) {
    const json::Value* id = element.get("id");
    if (id != nullptr && id->is_string()) ids.insert(id->as_string());
  }
  std::erase_if(state.backoff, [&](const auto& entry) { return !ids.contains(entry.first); });
  for (const auto& element : list) {
    std::shared_ptr<const json::Value> now = api.settings();
    if (api.quitting() || refresh_off(*now) || configuration_id(*now) != start_id) break;
    const json::Value* id_value = element.get("id");
    const json::Value* url_value = element.get("url");
    if (id_value == nullptr || !id_value->is_string() || url_value == nullptr || !url_value->is_string()) continue;
    const std::string& id = id_value->as_string();
    const std::string& url = url_value->as_string();
    if (auto found = state.backoff.find(id);
        found != state.backoff.end() && found->second.url == url && found->second.next_at > api.clock()) {
      continue;
    }
    if (!due_by_age(element, api.wall_clock()) || !listed(*now, element)) continue;
    TaskLane& lane = api.task_lane(kLane);
    {
      std::lock_guard lock(lane.mutex);
      if (lane.busy) break;
      lane.busy = true;
    }
    LaneHold hold{lane};
    Outcome outcome = attempt(api, element, start_id);
    if (outcome == Outcome::not_counted) continue;
    double after = api.clock();
    auto [entry, added] = state.backoff.try_emplace(id, SubscriptionBackoff{url, after, 0});
    if (entry->second.url != url) entry->second = SubscriptionBackoff{url, after, 0};
    if (outcome == Outcome::success) {
      entry->second.failures = 0;
      entry->second.next_at = after + kRefreshAge;
    } else {
      std::uint32_t& failures = entry->second.failures;
      if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
      entry->second.next_at = after + refresh_wait_seconds(failures);
    }
  }
  return {};
}

}  // namespace tarvel::api
