// The named operations the test program can call on the state object and its helpers,
// each taking its arguments as a JSON list and answering a JSON value.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "common/json/value.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/settings/app_error.h"

namespace tarvel::tools {

std::expected<json::Value, settings::AppError> call_operation(api::DesktopApi& api, std::string_view name,
                                                              const json::Array& args);

// The argument at `i`, or null past the end.
const json::Value& call_arg(const json::Array& args, std::size_t i);

// {"ok": false, "error": T, "code": C}
json::Value error_reply(const settings::AppError& error);

}  // namespace tarvel::tools
