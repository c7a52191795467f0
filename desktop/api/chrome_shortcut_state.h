// The Chrome icon binding as the application drives it: binding with the launcher while
// the icon endpoint runs.
#pragma once

#include <expected>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

// Binds `source` (a desktop entry or a Chrome program) so that the icon starts Tarvel's
// launcher; the binding read back, null when the record vanished meanwhile.
std::expected<json::Value, settings::AppError> bind_chrome_shortcut_with_launcher(DesktopApi& api,
                                                                                  const std::string& source);

}  // namespace tarvel::api
