// The subscription lane: the refresh and the edit of one subscription.
#pragma once

#include "common/json/value.h"
#include "desktop/api/state/replies.h"

namespace tarvel::api {

class DesktopApi;

TaskResult refresh_subscription_task(DesktopApi& api, const json::Value& payload);
TaskResult edit_subscription_task(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
