#include "desktop/api/system/proxy_software_slots.h"

#include <memory>

#include "desktop/api/system/dns_guard_actions.h"
#include "desktop/checks/transport/network_check_env.h"
#include "desktop/import/proxy_locator.h"
#include "desktop/import/system_proxy_owner.h"

namespace tarvel::api {

void install_proxy_software_slots(DesktopApiEnvironment& environment) {
  environment.proxy_software_finder = std::make_shared<imports::SystemProxySoftwareFinder>();
  environment.find_system_proxy_owner = [](DesktopApi& api) -> std::optional<json::Value> {
    std::shared_ptr<const json::Value> settings = api.current_settings();
    return imports::find_system_proxy_owner([] { return checks::network_check_env()->system_proxy_settings(); },
                                            api.backend().core_running(), settings ? *settings : json::Value());
  };
  environment.repair_proxy_software_dns = repair_and_store_dns_guard;
}

}  // namespace tarvel::api
