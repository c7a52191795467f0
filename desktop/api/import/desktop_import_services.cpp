/*
 * Adapts the import service interface to the free functions that do the work, converting their
 * results and errors to the interface's types. Downloading, URL validation, template export and
 * cloning need no state object and work before attach. Updating a subscription and syncing a cloud
 * device first turn the weak reference into a strong one and refuse if that fails. The mutex
 * guards only the reference, not the work done with it.
 */
#include "desktop/api/import/desktop_import_services.h"

#include "desktop/api/import/cloud_actions.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/replies.h"
#include "desktop/api/import/subscription_update.h"
#include "desktop/import/network_template.h"
#include "desktop/import/proxy_clone.h"
#include "desktop/import/subscription_download.h"
#include "desktop/import/url_split.h"

namespace tarvel::api {

using settings::AppError;

namespace {

std::unexpected<AppError> unknown() { return std::unexpected(AppError::refused(std::string(kUnknownAction))); }

}  // namespace

// Replaces any earlier reference; calls already running keep the object they locked before.
void DesktopImportServices::attach(std::weak_ptr<DesktopApi> api) {
  std::lock_guard lock(mutex_);
  api_ = std::move(api);
}

// Gives null before attach and after the object is destroyed, so callers must test it. A non-null
// result keeps the object alive for the rest of the call.
std::shared_ptr<DesktopApi> DesktopImportServices::api() const {
  std::lock_guard lock(mutex_);
  return api_.lock();
}

DesktopImportServices::Result DesktopImportServices::download_subscription(const std::string& url) {
  auto download = imports::download_subscription(url);
  if (!download) return std::unexpected(download.error());
  return imports::subscription_download_value(std::move(*download));
}

DesktopImportServices::Result DesktopImportServices::update_subscription(const std::string& url, const std::string& name,
                                                                         const json::Value& download,
                                                                         const std::optional<json::Value>& id) {
  auto api = this->api();
  if (!api) return unknown();
  // The qualification selects the free function; the bare name would find this member instead. Its
  // success value is dropped and callers get null.
  auto updated = api::update_subscription(*api, url, name, download, id);
  if (!updated) return std::unexpected(updated.error());
  return json::Value();
}

std::expected<std::string, AppError> DesktopImportServices::validate_subscription_url(const std::string& url) {
  auto host = imports::validate_subscription_url(url);
  // The validator's error is plain text, so it is wrapped as a refusal here to fit the interface.
  if (!host) return std::unexpected(AppError::refused(std::move(host.error())));
  return std::move(*host);
}

DesktopImportServices::Result DesktopImportServices::export_network_template(const json::Value& settings,
                                                                             bool include_secrets) {
  return imports::export_network_template(settings, include_secrets);
}

DesktopImportServices::Result DesktopImportServices::clone_proxy_software_rules(const std::string& client,
                                                                                const json::Value& live,
                                                                                const json::Value& probe_results,
                                                                                const json::Value& proxies,
                                                                                bool include_secrets) {
  // The reference below needs an object that outlives the expression, and this shared empty one
  // avoids copying the proxies. It is never deleted, so it stays valid during program shutdown
  // too. Proxies that are not an object are treated as having no nodes.
  static const json::Object* none = new json::Object();
  const json::Object& nodes = proxies.is_object() ? proxies.as_object() : *none;
  return imports::clone_proxy_software_rules(client, live, probe_results, nodes, include_secrets);
}

DesktopImportServices::Result DesktopImportServices::sync_cloud_device(const json::Value& payload,
                                                                       const std::string& action,
                                                                       const std::optional<std::string>& install_target) {
  auto api = this->api();
  if (!api) return unknown();
  // A check reads no nodes; a sync through here reads the current settings' own.
  json::Value nodes;
  // Nodes stay null for other actions, and also for a sync when the settings have no such member.
  if (action == "sync") {
    if (const json::Value* stored = api->current_settings()->get("nodes")) nodes = *stored;
  }
  return run_cloud_device(*api, payload, action, nodes, install_target);
}

}  // namespace tarvel::api
