#include "desktop/checks/leak/leak_report.h"

namespace tarvel::checks {

json::Value read_webrtc_policy_owner() {
  return json::Value(json::Object{{"supported", false},
                                  {"enabled", false},
                                  {"browsers", json::Array{}},
                                  {"missing", json::Array{}},
                                  {"external", json::Array{}},
                                  {"can_undo", false},
                                  {"checked_at", 0.0}});
}

}  // namespace tarvel::checks
