// The scheduler's mail-rule notice over the state object.
#pragma once

#include <cstdint>
#include <expected>

#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

// The mail rules check with the state object's guard status, engine, service link,
// status message and shell; never fails.
std::expected<void, settings::AppError> check_mail_rules(DesktopApi& api, std::int64_t& last_announced_ms);

}  // namespace tarvel::api
