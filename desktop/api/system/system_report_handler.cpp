// The local environment view's description of this machine.
#include "desktop/api/state/action_handlers.h"
#include "desktop/checks/trace/system_report.h"

namespace tarvel::api {

ActionHandlers::Result ActionHandlers::collect_system_report(DesktopApi&, const json::Value&) { return checks::collect_system_report(); }

}  // namespace tarvel::api
