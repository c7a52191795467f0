#include "desktop/api/browser/location_opener.h"

#include "desktop/api/state/desktop_api.h"
#include "desktop/browser/shell_open.h"

namespace tarvel::api {

using settings::AppError;

std::expected<void, AppError> launch_with_argument(DesktopApi& api, const std::string& program,
                                                   const std::string& argument) {
  if (api.capture_rights().is_user_an_admin()) {
    const auto& shell = api.environment().shell_execute_as_desktop_user;
    if (!shell) return std::unexpected(AppError::refused(std::string(kCannotOpenLocation)));
    return shell(program, argument);
  }
  if (!browser::launch_detached(program, argument)) {
    return std::unexpected(AppError::refused(std::string(kCannotOpenLocation)));
  }
  return {};
}

}  // namespace tarvel::api
