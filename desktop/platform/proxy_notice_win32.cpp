// WinINet's notices: the programs that cache the proxy configuration reread it.
#include <windows.h>

#include <wininet.h>

#include "common/sys/io_error.h"
#include "desktop/platform/internet_settings.h"

namespace tarvel::platform {

static_assert(kSettingsChangedOption == INTERNET_OPTION_SETTINGS_CHANGED);
static_assert(kRefreshOption == INTERNET_OPTION_REFRESH);

namespace {

class WinInetProxyChangeNotifier final : public ProxyChangeNotifier {
 public:
  std::expected<void, AppError> notify(unsigned option) override {
    if (!InternetSetOptionW(nullptr, option, nullptr, 0)) return std::unexpected(AppError::io(sys::IoError::last_os_error()));
    return {};
  }
};

}  // namespace

std::shared_ptr<ProxyChangeNotifier> make_system_proxy_change_notifier() {
  return std::make_shared<WinInetProxyChangeNotifier>();
}

}  // namespace tarvel::platform
