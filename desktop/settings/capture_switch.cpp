#include "desktop/settings/capture_switch.h"

namespace tarvel::settings {

void apply_capture_switch(json::Value& document, bool on) {
  json::Object* doc = document.if_object();
  if (doc == nullptr) return;
  json::Value* smart = doc->find("smart_routing");
  if (smart == nullptr || !smart->is_object()) {
    smart = &doc->set("smart_routing", json::Value(json::Object{{"port", json::Value(7900)}, {"rules", json::Array{}}}));
  }
  json::Object& routing = smart->as_object();
  routing.erase("ordinary_node");
  routing.erase("fallback_configured");
  if (json::Value* target = routing.find("default")) *target = json::Value("");
  routing.set("enabled", json::Value(true));

  doc->set("app_capture", json::Value(on));
  doc->set("tun_scope", json::Value("all"));
  doc->set("system_guard_enabled", json::Value(on));
  doc->set("exit_guard_enabled", json::Value(on));
}

}  // namespace tarvel::settings
