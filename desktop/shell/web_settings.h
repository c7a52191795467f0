// The web engine set up for the one trusted page the window shows rather than for general
// browsing: small caches, no GL without a GPU, none of the features the page never uses.
// Shared by the window and by the shell bench's tuned floor, so both measure the same engine.
#pragma once

struct _WebKitWebContext;
struct _WebKitWebsiteDataManager;
struct _WebKitSettings;

namespace tarvel::shell {

// Sets up what the web processes read from the environment when they start: the page's script
// runs in the interpreter, without the JIT, and without a GPU the page is drawn into shared
// memory. Call before any other thread starts. A window WebDriver drives keeps the engine's
// own drawing, as in apply_page_view_settings.
void prepare_page_web_processes(bool driven_by_automation = false);

// A new web context over `data` (nullptr: the engine's default store).
_WebKitWebContext* new_page_web_context(_WebKitWebsiteDataManager* data);

// The view's settings; call before the view loads anything. A view that WebDriver drives
// keeps the engine's own compositing: its commands stall on a view that never composites.
void apply_page_view_settings(_WebKitSettings* settings, bool driven_by_automation = false);

}  // namespace tarvel::shell
