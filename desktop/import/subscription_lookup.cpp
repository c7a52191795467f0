#include "desktop/import/subscription_lookup.h"

namespace tarvel::imports {

namespace {

const json::Value kNull;

const json::Value& id_of(const json::Value& record) {
  const json::Value* id = record.get("id");
  return id != nullptr ? *id : kNull;
}

}  // namespace

const json::Value* find_subscription_by_id(const json::Value& settings, const json::Value& id) {
  const json::Value* list = settings.get("subscriptions");
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const json::Value& record : list->as_array()) {
    if (record.is_object() && id_of(record) == id) return &record;
  }
  return nullptr;
}

std::expected<json::Value*, settings::AppError> find_subscription_entry(json::Value& settings, const json::Value& id) {
  if (json::Value* list = settings.get("subscriptions"); list != nullptr && list->is_array()) {
    for (json::Value& record : list->as_array()) {
      if (record.is_object() && id_of(record) == id) return &record;
    }
  }
  return std::unexpected(settings::AppError::refused(std::string(kSubscriptionRemoved)));
}

std::expected<void, settings::AppError> ensure_subscription_url_unique(const json::Value& settings,
                                                                       std::string_view url, const json::Value& id) {
  const json::Value* list = settings.get("subscriptions");
  if (list == nullptr || !list->is_array()) return {};
  for (const json::Value& record : list->as_array()) {
    const json::Value* address = record.get("url");
    if (address == nullptr || !address->is_string() || address->as_string() != url) continue;
    if (!(id_of(record) == id)) return std::unexpected(settings::AppError::refused(std::string(kSubscriptionUrlTaken)));
  }
  return {};
}

}  // namespace tarvel::imports
