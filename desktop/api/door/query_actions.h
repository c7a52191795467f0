// The immediate queries that answer on the caller's thread without slot or lane, sorted to
// the rooms that answer them: the log viewer, connections, cancellations, route exit
// details and the display preferences.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

// The query's result when `name` is one of these queries, nothing for any other name.
std::optional<std::expected<json::Value, settings::AppError>> run_answer_query(DesktopApi& api, std::string_view name,
                                                                               const json::Value& payload);

}  // namespace tarvel::api
