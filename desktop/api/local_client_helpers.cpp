#include "desktop/api/local_client_helpers.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <limits>

#include "common/text/py_str.h"
#include "desktop/api/desktop_api.h"
#include "desktop/browser/shell_open.h"
#include "desktop/import/proxy_software.h"

namespace tarvel::api {

using settings::AppError;

json::Value preview_local_claude(DesktopApi& api) {
  const auto& scan = api.environment().local_claude_scan;
  if (!scan) return json::Value();
  json::Value registry = scan->scan_claude_registry();
  json::Value browser = scan->read_default_browser();
  json::Value items = scan->scan_claude_browser_data(registry, browser, true);
  registry = json::Value();
  json::Value merged = scan->merge_local_claude_items(std::move(items));
  return scan->build_local_claude_report(merged);
}

std::expected<void, AppError> launch_with_argument(DesktopApi& api, const std::string& program,
                                                   const std::string& argument) {
  if (api.capture_rights().is_user_an_admin()) {
    const auto& shell = api.environment().shell_execute_as_desktop_user;
    if (!shell) return std::unexpected(AppError::refused(std::string(kCannotOpenLocation)));
    return shell(program, argument);
  }
  if (!browser::launch_detached(program, argument)) {
    return std::unexpected(AppError::refused(std::string(kCannotOpenLocation)));
  }
  return {};
}

std::filesystem::path absolute_normalized_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  std::filesystem::path result = absolute.root_path();
  std::vector<std::filesystem::path> parts;
  for (const auto& part : absolute.relative_path()) {
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (!part.empty()) parts.push_back(part);
  }
  for (const auto& part : parts) result /= part;
  return result;
}

std::vector<std::string> usage_member_texts(const json::Object& members) {
  std::vector<std::string> texts;
  for (const auto& [name, value] : members) texts.push_back(name + "=" + text::py_str(value));
  return texts;
}

settings::Field<settings::SubscriptionUsage> read_usage_field(const json::Value& value) {
  if (auto usage = settings::subscription_usage_from_value(value)) {
    return settings::Field<settings::SubscriptionUsage>::typed(std::move(*usage));
  }
  return settings::Field<settings::SubscriptionUsage>::raw(value);
}

std::optional<UtcTime> utc_from_unix(std::int64_t whole, std::uint32_t fraction) {
  // Nanosecond time points span about 292 years either side of 1970.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (whole > limit || whole < -limit || fraction >= 1'000'000'000U) return std::nullopt;
  return UtcTime(std::chrono::nanoseconds(whole * 1'000'000'000 + fraction));
}

LocalTime to_local_time(UtcTime utc) {
  using namespace std::chrono;
  time_t whole = static_cast<time_t>(floor<seconds>(utc).time_since_epoch().count());
  struct tm local {};
  tzset();
  localtime_r(&whole, &local);
  return LocalTime{utc, seconds(local.tm_gmtoff)};
}

std::string format_local_time(const LocalTime& time, std::string_view pattern) {
  using namespace std::chrono;
  auto wall = floor<seconds>(time.utc) + time.offset;
  time_t whole = static_cast<time_t>(wall.time_since_epoch().count());
  struct tm fields {};
  gmtime_r(&whole, &fields);
  std::int64_t offset_minutes = time.offset.count() / 60;
  char sign = offset_minutes < 0 ? '-' : '+';
  std::int64_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char offset_text[48];
  std::snprintf(offset_text, sizeof offset_text, "%c%02lld:%02lld", sign, static_cast<long long>(magnitude / 60),
                static_cast<long long>(magnitude % 60));
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 3) == "%:z") {
      out += offset_text;
      i += 2;
      continue;
    }
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'z') {
        std::string compact(offset_text);
        compact.erase(3, 1);
        out += compact;
      } else {
        char spec[3] = {'%', pattern[i + 1], '\0'};
        char buffer[128];
        std::size_t n = std::strftime(buffer, sizeof buffer, spec, &fields);
        out.append(buffer, n);
      }
      ++i;
      continue;
    }
    out.push_back(pattern[i]);
  }
  return out;
}

json::Value subscription_json(settings::Subscription&& subscription) {
  settings::Subscription owned = std::move(subscription);
  return settings::subscription_to_value(owned);
}

}  // namespace tarvel::api
