// Application capture as one switch over the document: capture needs smart routing on,
// whole-scope TUN and both guards, so turning it on sets all of them together.
#pragma once

#include "common/json/value.h"

namespace tarvel::settings {

// On a settings document (an object; anything else is left alone): smart routing turned
// on, then `app_capture`, `system_guard_enabled` and `exit_guard_enabled` set to `on` and
// `tun_scope` to "all", each replaced in place or added at the end.
void apply_capture_switch(json::Value& document, bool on);

}  // namespace tarvel::settings
