#include "desktop/shell/web_settings.h"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace tarvel::shell {

namespace {

// Measurement switch while tuning: a comma list of settings to leave at the engine's default.
bool off(const char* name) {
  const char* list = std::getenv("TARVEL_WEB_DEFAULTS");
  if (list == nullptr) return false;
  std::string all = std::string(",") + list + ",";
  return all.find(std::string(",") + name + ",") != std::string::npos;
}

WebKitMemoryPressureSettings* pressure_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  const char* limit = std::getenv("TARVEL_WEB_LIMIT");
  const char* poll = std::getenv("TARVEL_WEB_POLL");
  webkit_memory_pressure_settings_set_memory_limit(settings, limit ? std::atoi(limit) : 100);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(settings, poll ? std::atof(poll) : 5);
  return settings;
}

// Software rendering costs less than a GL stack that has no GPU beneath it (Xvfb, most VMs).
bool has_gpu() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

WebKitWebContext* new_page_web_context(WebKitWebsiteDataManager* data) {
  if (!off("net-pressure")) {
    WebKitMemoryPressureSettings* network = pressure_settings();
    webkit_website_data_manager_set_memory_pressure_settings(network);
    webkit_memory_pressure_settings_free(network);
  }
  WebKitMemoryPressureSettings* web = off("web-pressure") ? nullptr : pressure_settings();
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                              "memory-pressure-settings", web, nullptr));
  if (web != nullptr) webkit_memory_pressure_settings_free(web);
  if (!off("cache")) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (!off("spell")) webkit_web_context_set_spell_checking_enabled(context, FALSE);
  return context;
}

void apply_page_view_settings(WebKitSettings* settings) {
  if (!off("accel")) {
    webkit_settings_set_hardware_acceleration_policy(
        settings, has_gpu() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (!off("page-cache")) webkit_settings_set_enable_page_cache(settings, FALSE);
  if (!off("features")) {
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
  }
  if (!off("canvas")) webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  if (!off("devtools")) webkit_settings_set_enable_developer_extras(settings, FALSE);
}

}  // namespace tarvel::shell
