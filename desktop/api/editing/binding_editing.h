// Programs bound to routes: saving a binding, checking it against the core's
// connections, and the bindings a removal keeps.
#pragma once

#include <expected>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

std::expected<json::Value, settings::AppError> save_binding(DesktopApi& api, const json::Value& payload);
std::expected<json::Value, settings::AppError> verify_binding(DesktopApi& api, const json::Value& payload);
// Removes the bindings of exactly that `process`; commits even when none had it.
std::expected<json::Value, settings::AppError> delete_binding(DesktopApi& api, const json::Value& payload);

// "path" for an absolute Windows path (drive and separator, UNC, verbatim or device
// path) or the platform's own absolute path, "name" for anything else.
std::string_view binding_kind(std::string_view process);
// The bindings whose `process` is not, as a JSON value, the payload's `process`.
json::Array remaining_bindings(const json::Value& bindings, const json::Value& payload);

}  // namespace tarvel::api
