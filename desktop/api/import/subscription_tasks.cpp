// The subscription lane's subscribe, refresh and edit: download on a snapshot without the slot, then
// under the slot prove the settings were not replaced and the subscription not changed
// meanwhile before anything is merged.
#include "desktop/api/import/subscription_tasks.h"

#include "desktop/api/state/commit.h"
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/replies.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/import/subscription_lookup.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kChangedDuringRefresh = "订阅在更新期间已被移除或修改，请重新更新。";
constexpr std::string_view kChangedDuringEdit = "订阅在更新期间已被移除或修改，请重新保存。";

TaskResult refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }

// The operation slot for the rest of a task, given back on every way out.
class HeldSlot {
 public:
  // Takes nothing yet; the slot is asked for in `take`, whose failure can be returned to the
  // caller.
  explicit HeldSlot(DesktopApi& api) : api_(api) {}
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
  ~HeldSlot() {
    // `guard_` stays empty when `take` was not called or the slot was refused, and then there is
    // nothing to give back.
    if (guard_) end_operation(api_, std::move(*guard_));
  }
  // The slot, then the configuration check against the snapshot the task began with.
  std::expected<void, AppError> take(std::string_view name, const json::Value& snapshot) {
    auto guard = begin_operation(api_, name);
    if (!guard) return std::unexpected(guard.error());
    // Stored before the check below, so that when the check rejects the snapshot the destructor
    // still gives the slot back.
    guard_ = std::move(*guard);
    return check_configuration_id(api_, snapshot);
  }

 private:
  DesktopApi& api_;
  std::optional<settings::OperationGuard> guard_;
};

json::Value id_of(const json::Value& payload) {
  const json::Value* id = payload.get("id");
  return id != nullptr ? *id : json::Value();
}

std::string text_of(const json::Value& record, std::string_view key) {
  const json::Value* value = record.get(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// The record as the settings hold it now (null when gone), with its `url` (null when absent).
struct CurrentRecord {
  // Keeps alive the tree that `record` points into, so the pointer stays valid after another
  // commit replaces the current settings.
  std::shared_ptr<const json::Value> settings;
  const json::Value* record = nullptr;
  json::Value url;
};

CurrentRecord current_record(DesktopApi& api, const json::Value& id) {
  CurrentRecord now;
  now.settings = api.current_settings();
  now.record = imports::find_subscription_by_id(*now.settings, id);
  const json::Value* url = now.record != nullptr ? now.record->get("url") : nullptr;
  if (url != nullptr) now.url = *url;
  return now;
}

}  // namespace

// The payload supplies just the id; the address and the name come from the settings. A failed
// download returns before the slot is asked for.
TaskResult refresh_subscription_task(DesktopApi& api, const json::Value& payload) {
  json::Value id = id_of(payload);
  auto snapshot = api.current_settings();
  const json::Value* record = imports::find_subscription_by_id(*snapshot, id);
  if (record == nullptr) return refused(imports::kSubscriptionRemoved);
  std::string url = text_of(*record, "url");
  auto& services = api.environment().import_services;
  if (!services) return refused(kUnknownAction);

  auto download = services->download_subscription(url);
  if (!download) return download;

  // Lives to the end of the function, so the slot is still held while the `update_subscription`
  // call in the return statement runs.
  HeldSlot slot(api);
  if (auto taken = slot.take("refresh_subscription", *snapshot); !taken) return std::unexpected(taken.error());
  CurrentRecord now = current_record(api, id);
  // A removed record leaves `now.url` null, so this test refuses it too and `now.record` can be
  // dereferenced below. A changed address is refused because the downloaded nodes came from the
  // old one.
  if (!now.url.is_string() || now.url.as_string() != url) return refused(kChangedDuringRefresh);
  // The name is taken from the current record rather than the snapshot, so an outdated name is not
  // written back.
  return services->update_subscription(url, text_of(*now.record, "name"), *download, std::nullopt);
}

TaskResult edit_subscription_task(DesktopApi& api, const json::Value& payload) {
  json::Value id = id_of(payload);
  auto snapshot = api.current_settings();
  const json::Value* record = imports::find_subscription_by_id(*snapshot, id);
  if (record == nullptr) return refused(imports::kSubscriptionRemoved);
  const json::Value* old_url = record->get("url");
  // Kept as a JSON value rather than text, so that a missing address (null) stays distinct from an
  // empty string in the comparison after the download.
  json::Value old_address = old_url != nullptr ? *old_url : json::Value();
  std::string url = payload_text(payload, "url");
  std::string name = payload_text(payload, "name");
  auto& services = api.environment().import_services;
  if (!services) return refused(kUnknownAction);

  // An empty or unchanged address means just the name is edited and nothing is downloaded. With
  // address A stored, a payload holding A or no text takes this branch, while B goes on to the
  // download.
  if (url.empty() || (old_address.is_string() && old_address.as_string() == url)) {
    HeldSlot slot(api);
    if (auto taken = slot.take("edit_subscription", *snapshot); !taken) return std::unexpected(taken.error());
    json::Value copy = *api.current_settings();
    // `entry` points into `copy`, so the edit has to be finished before `copy` is moved into the
    // commit.
    auto entry = imports::find_subscription_entry(copy, id);
    if (!entry) return std::unexpected(entry.error());
    // An empty name is replaced by the one derived from the stored address; the payload's address
    // may be empty in this branch.
    if (name.empty()) {
      auto derived = services->validate_subscription_url(text_of(**entry, "url"));
      if (!derived) return std::unexpected(derived.error());
      name = std::move(*derived);
    }
    (*entry)->as_object().set("name", std::move(name));
    auto committed = verify_and_commit(api, std::move(copy), "订阅已保存");
    if (!committed) return committed;
    // Success answers null; the value the commit returned is dropped.
    return json::Value();
  }

  // Checked before the download, so a conflicting address is refused without network traffic and
  // without taking the slot.
  if (auto unique = imports::ensure_subscription_url_unique(*snapshot, url, id); !unique) {
    return std::unexpected(unique.error());
  }
  auto download = services->download_subscription(url);
  if (!download) return download;
  HeldSlot slot(api);
  if (auto taken = slot.take("edit_subscription", *snapshot); !taken) return std::unexpected(taken.error());
  CurrentRecord now = current_record(api, id);
  // The record needs its own null check: had the old address been null, a removed record would
  // also give a null `url` and compare equal.
  if (now.record == nullptr || now.url != old_address) return refused(kChangedDuringEdit);
  // Passing the id makes the existing record take the new address.
  return services->update_subscription(url, name, *download, id);
}

// A new subscription: the download may take a minute, so it runs before the slot, and the
// result is refused when the settings were replaced meanwhile.
TaskResult ActionHandlers::subscribe_task(DesktopApi& api, const json::Value& payload) {
  // Taken before the download, because `take` checks the configuration against the state the task
  // began with.
  auto snapshot = api.current_settings();
  std::string url = payload_text(payload, "url");
  auto& services = api.environment().import_services;
  if (!services) return refused(kUnknownAction);
  auto download = services->download_subscription(url);
  if (!download) return download;
  HeldSlot slot(api);
  if (auto taken = slot.take("subscribe", *snapshot); !taken) return std::unexpected(taken.error());
  return services->update_subscription(url, payload_text(payload, "name"), *download, std::nullopt);
}

}  // namespace tarvel::api
