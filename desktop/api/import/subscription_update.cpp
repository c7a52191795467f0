/*
 * Merges a downloaded subscription into the settings, commits the result, and then drops the
 * held-back update of the record that has the address. The merge produces a separate settings
 * value, so an error before the commit leaves the current one untouched. Held-back updates live in
 * a map on the api object, and a change in its set of entries raises the configuration revision
 * under the state lock. The detail query reads one settings snapshot and takes no lock of its own
 * here.
 */
#include "desktop/api/import/subscription_update.h"

#include <mutex>

#include "desktop/api/state/commit.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/import/pending_subscription_updates.h"
#include "desktop/import/subscription_change.h"
#include "desktop/import/subscription_lookup.h"
#include "desktop/import/url_split.h"

namespace tarvel::api {

using settings::AppError;

namespace {

// The `id` text of the first record whose `url` is the address byte for byte.
std::optional<std::string> id_for_url(const json::Value& settings, const std::string& url) {
  const json::Value* list = settings.get("subscriptions");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  for (const json::Value& element : list->as_array()) {
    if (!element.is_object()) continue;
    const json::Value* address = element.get("url");
    if (address == nullptr || !address->is_string() || address->as_string() != url) continue;
    const json::Value* id = element.get("id");
    if (id != nullptr && id->is_string()) return id->as_string();
    // The first record with the address decides, even when its id is missing or not text; later
    // duplicates are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// The state lock first, then the map's own: no snapshot pairs the new map with the old
// revision.
void record_pending_update(DesktopApi& api, const std::string& id, std::optional<json::Value> download) {
  bool raised;
  {
    std::lock_guard state(api.app_state_lock);
    // The callback raises the revision while the state lock is still held.
    raised = imports::record_pending_update(api.pending_updates_mutex, api.pending_subscription_updates, id, std::move(download),
                                            [&api] { api.config_revision.fetch_add(1); });
  }
  // Announced after the state lock is released, so a listener that takes that lock does not block
  // on this call.
  if (raised) api.notify_changed();
}

std::expected<void, AppError> update_subscription(DesktopApi& api, const std::string& url, const std::string& name,
                                                  const json::Value& download,
                                                  const std::optional<json::Value>& edit_id) {
  auto changed = imports::apply_subscription_change(*api.current_settings(), url, name, download, edit_id);
  if (!changed) return std::unexpected(changed.error());
  // Looked up in the merged settings, where a new or moved record already has this address, and
  // before `changed` is moved away.
  std::optional<std::string> id = id_for_url(*changed, url);
  auto committed = verify_and_commit(api, std::move(*changed), kSubscriptionUpdated);
  if (!committed) return std::unexpected(committed.error());
  // Reached after a successful commit; dropping earlier would lose the held-back update if the
  // commit failed.
  if (id) record_pending_update(api, *id, std::nullopt);
  return {};
}

std::expected<json::Value, AppError> read_subscription_detail(DesktopApi& api, const json::Value& payload) {
  std::shared_ptr<const json::Value> settings = api.current_settings();
  const json::Value* id_member = payload.get("id");
  // A payload without `id` searches for null.
  const json::Value* record = imports::find_subscription_by_id(*settings, id_member != nullptr ? *id_member : json::Value());
  if (record == nullptr) return std::unexpected(AppError::refused(std::string(imports::kSubscriptionRemoved)));
  const json::Value* id = record->get("id");
  const json::Value* url = record->get("url");
  const json::Value* stored_name = record->get("name");
  json::Value name;
  if (stored_name != nullptr && stored_name->truthy()) {
    name = *stored_name;
  } else {
    // An address that is missing or not text is validated as an empty string, and a validation
    // error becomes the answer.
    auto host = imports::validate_subscription_url(url != nullptr && url->is_string() ? url->as_string() : "");
    if (!host) return std::unexpected(AppError::refused(std::move(host.error())));
    name = std::move(*host);
  }
  return json::Object{{"id", id != nullptr ? *id : json::Value()},
                      {"url", url != nullptr ? *url : json::Value()},
                      {"name", std::move(name)}};
}

}  // namespace tarvel::api
