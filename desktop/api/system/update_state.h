// The update state the page is shown: the staged release as last read, and the one update
// check after start-up.
#pragma once

namespace tarvel::api {

class DesktopApi;

// Reloads the staged update state and announces the change.
void refresh_staged_update(DesktopApi& api);
// The one update check after start-up: it holds the lane "update" while it runs and keeps
// an available update as the start-up notice, unless automatic updates are switched off.
void check_update_at_start(DesktopApi& api);

}  // namespace tarvel::api
