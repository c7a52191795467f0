#include "desktop/import/subscription_change.h"

#include <string>
#include <utility>

#include "common/text/unicode.h"
#include "desktop/import/subscription_lookup.h"
#include "desktop/import/subscription_merge.h"
#include "desktop/import/url_split.h"

namespace tarvel::imports {

namespace {

using settings::AppError;

// The name the user gave, unless it says nothing (empty, "None" or just the host); then
// the provider's name of any JSON kind; then the host.
json::Value chosen_name(std::string_view given, const std::string& host, const json::Value& download) {
  std::string_view trimmed = text::trim_space(given);
  if (!trimmed.empty() && trimmed != "None" && trimmed != host) return json::Value(trimmed);
  const json::Value* info = download.get("provider_info");
  const json::Value* provider_name = info != nullptr && info->is_object() ? info->get("name") : nullptr;
  if (json::truthy(provider_name)) return *provider_name;
  return json::Value(host);
}

}  // namespace

std::expected<json::Value, AppError> apply_subscription_change(const json::Value& settings, std::string_view url,
                                                               std::string_view name, const json::Value& download,
                                                               const std::optional<json::Value>& edit_id) {
  json::Value copy = settings;
  if (edit_id) {
    if (auto unique = ensure_subscription_url_unique(copy, url, *edit_id); !unique) {
      return std::unexpected(unique.error());
    }
    auto entry = find_subscription_entry(copy, *edit_id);
    if (!entry) return std::unexpected(entry.error());
    (*entry)->as_object().set("url", std::string(url));
  }
  static const json::Object* no_nodes = new json::Object();
  const json::Value* nodes = download.get("nodes");
  const json::Value* skipped = download.get("skipped");
  auto merged = refresh_subscription(copy, url, nodes != nullptr && nodes->is_object() ? nodes->as_object() : *no_nodes,
                                     skipped != nullptr && skipped->is_u64() ? skipped->as_u64() : 0);
  if (!merged) return std::unexpected(merged.error());
  json::Value& element = copy.get("subscriptions")->as_array()[merged->index];
  element = settings::subscription_to_value(merged->record);
  auto host = validate_subscription_url(url);
  if (!host) return std::unexpected(AppError::refused(std::move(host.error())));
  json::Object& record = element.as_object();
  record.set("name", chosen_name(name, *host, download));
  const json::Value* usage = download.get("usage");
  record.set("usage", usage != nullptr ? *usage : json::Value());
  return copy;
}

}  // namespace tarvel::imports
