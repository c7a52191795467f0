#include "desktop/settings/capture_switch.h"

#include "desktop/settings/route_lookup.h"

namespace tarvel::settings {

void apply_capture_switch(json::Value& document, bool on) {
  json::Object* doc = document.if_object();
  if (doc == nullptr) return;
  enable_smart_routing(document);
  doc->set("app_capture", json::Value(on));
  doc->set("tun_scope", json::Value("all"));
  doc->set("system_guard_enabled", json::Value(on));
  doc->set("exit_guard_enabled", json::Value(on));
}

}  // namespace tarvel::settings
