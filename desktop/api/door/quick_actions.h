// The quick actions carried out by the frame itself rather than by a handler: the monitor
// and launch-mode switches, resource-group and subscription removal and the two
// automatic-update switches; the exit-stability start is handed to the checks room. Each
// works on a private copy of the settings that reaches the application only through its
// commit.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

using QuickResult = std::expected<json::Value, settings::AppError>;

QuickResult set_monitor(DesktopApi& api, const json::Value& payload);
QuickResult set_client_launch_mode(DesktopApi& api, const json::Value& payload);
QuickResult delete_resource_group(DesktopApi& api, const json::Value& payload);
QuickResult remove_subscription(DesktopApi& api, const json::Value& payload);
QuickResult set_auto_refresh_subscriptions(DesktopApi& api, const json::Value& payload);
QuickResult set_auto_software_updates(DesktopApi& api, const json::Value& payload);

// The body of one of these for an action name; none for any other name.
using QuickBody = QuickResult (*)(DesktopApi&, const json::Value&);
std::optional<QuickBody> own_quick_body(std::string_view name);

}  // namespace tarvel::api
