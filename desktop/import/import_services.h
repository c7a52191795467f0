// What the long tasks ask of subscriptions, network templates and cloud devices: the
// download and merge of a subscription, the address check, the template builders and the
// check or sync of a cloud device. Their owners implement it; tests install scripted ones.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

class ImportServices {
 public:
  using Result = std::expected<json::Value, settings::AppError>;
  virtual ~ImportServices() = default;

  // The parsed download (nodes and usage figures) of a subscription address.
  virtual Result download_subscription(const std::string& url) = 0;
  // Merges a download into the settings and commits; `id` none adds or matches by address.
  virtual Result update_subscription(const std::string& url, const std::string& name, const json::Value& download,
                                     const std::optional<json::Value>& id) = 0;
  // The display name an address gives (its host), or the address refusal.
  virtual std::expected<std::string, settings::AppError> validate_subscription_url(const std::string& url) = 0;
  // The network template of the settings' routes, nodes, bindings and smart routing.
  virtual Result export_network_template(const json::Value& settings, bool include_secrets) = 0;
  // A network template cloned from the other proxy program's reading: its rule analysis,
  // the route probe's results and its proxies by name.
  virtual Result clone_proxy_software_rules(const std::string& client, const json::Value& live,
                                            const json::Value& probe_results, const json::Value& proxies,
                                            bool include_secrets) = 0;
  // Checks ("check") or syncs a cloud device; `install_target` when the page chose one.
  virtual Result sync_cloud_device(const json::Value& payload, const std::string& action,
                                   const std::optional<std::string>& install_target) = 0;
};

}  // namespace tarvel::imports
