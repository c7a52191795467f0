#include "desktop/platform/internet_settings.h"

namespace tarvel::platform {

std::shared_ptr<ProxyChangeNotifier> make_system_proxy_change_notifier() {
  return std::make_shared<RecordingProxyChangeNotifier>();
}

}  // namespace tarvel::platform
