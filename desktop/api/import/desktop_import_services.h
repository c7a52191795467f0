// The program's own subscription and import services: the one object behind the long
// tasks' subscription work. It reaches the state object through a weak reference set once
// the object exists; the services it does not carry out yet refuse with "未知操作".
#pragma once

#include <memory>
#include <mutex>

#include "desktop/import/import_services.h"

namespace tarvel::api {

class DesktopApi;

class DesktopImportServices final : public imports::ImportServices {
 public:
  // Called by DesktopApi::create with the new object.
  void attach(std::weak_ptr<DesktopApi> api);

  Result download_subscription(const std::string& url) override;
  Result update_subscription(const std::string& url, const std::string& name, const json::Value& download,
                             const std::optional<json::Value>& id) override;
  std::expected<std::string, settings::AppError> validate_subscription_url(const std::string& url) override;
  Result export_network_template(const json::Value& settings, bool include_secrets) override;
  Result clone_proxy_software_rules(const std::string& client, const json::Value& live,
                                    const json::Value& probe_results, const json::Value& proxies,
                                    bool include_secrets) override;
  Result sync_cloud_device(const json::Value& payload, const std::string& action,
                           const std::optional<std::string>& install_target) override;

 private:
  std::shared_ptr<DesktopApi> api() const;

  mutable std::mutex mutex_;
  std::weak_ptr<DesktopApi> api_;
};

}  // namespace tarvel::api
