// The DNS guard of another local proxy program: the repair that stores its record, and
// the actions that switch the guard on and off.
#pragma once

#include <expected>

#include "common/json/value.h"
#include "desktop/api/state/desktop_api.h"

namespace tarvel::api {

// Repairs the program of `owner`; on success stores the record, empties the guard's error
// and announces the change.
std::expected<void, AppError> repair_and_store_dns_guard(DesktopApi& api, const json::Value& owner);

}  // namespace tarvel::api
