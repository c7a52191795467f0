#include "desktop/api/browser/local_client_helpers.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <limits>

#include "common/json/py_text.h"
#include "common/text/py_str.h"
#include "desktop/api/state/desktop_api.h"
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
  // Lists and mappings as compact JSON text, as the userinfo text of a profile's figures
  // is built; every other value as Python's str() writes it.
  json::PyJsonOptions compact;
  compact.separators = std::pair<std::string, std::string>{",", ":"};
  compact.ensure_ascii = true;
  std::vector<std::string> texts;
  for (const auto& [name, value] : members) {
    std::string text = name;
    text.append("=");
    text.append(value.is_array() || value.is_object() ? json::py_json_dumps(value, compact) : text::py_str(value));
    texts.push_back(std::move(text));
  }
  return texts;
}

std::string userinfo_text_from_extra(const json::Object& members) {
  std::string joined;
  for (const std::string& text : usage_member_texts(members)) {
    if (!joined.empty()) joined.append(";");
    joined.append(text);
  }
  return joined;
}

settings::Field<settings::SubscriptionUsage> read_usage_field(const json::Value& value) {
  if (auto usage = settings::subscription_usage_from_value(value)) {
    return settings::Field<settings::SubscriptionUsage>::typed(std::move(*usage));
  }
  return settings::Field<settings::SubscriptionUsage>::raw(value);
}

json::Value subscription_json(settings::Subscription&& subscription) {
  settings::Subscription owned = std::move(subscription);
  return settings::subscription_to_value(owned);
}

}  // namespace tarvel::api
