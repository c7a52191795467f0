#include "desktop/api/chrome_shortcut_state.h"

#include "desktop/browser/chrome_shortcut.h"

namespace tarvel::api {

std::expected<json::Value, settings::AppError> bind_chrome_shortcut_with_launcher(DesktopApi&,
                                                                                  const std::string& source) {
  return browser::bind_chrome_shortcut(source);
}

}  // namespace tarvel::api
