// Progress of a running check, sent to the page as it happens.
#pragma once

#include "common/json/value.h"
#include "desktop/settings/change_events.h"

namespace tarvel::clients {

// Raises "tarvel-check-progress" {"id": check_id, "update": update} when the payload has a
// text `check_id` and a page is attached; otherwise nothing.
void emit_check_progress(settings::PageEventSink* page, const json::Value& payload, json::Value update);

}  // namespace tarvel::clients
