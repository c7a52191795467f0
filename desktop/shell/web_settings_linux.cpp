#include "desktop/shell/web_settings.h"

#include <webkit2/webkit2.h>

#include <filesystem>

namespace tarvel::shell {

namespace {

// Without a GPU (Xvfb, most virtual machines) GL would be Mesa's software renderer, which
// doubles the web process's memory compared with drawing without it. Asked by both the
// process set-up and the view's settings, so the device list is read once.
bool has_gpu() {
  static const bool found = [] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
      if (entry.path().filename().string().starts_with("renderD")) return true;
    }
    return false;
  }();
  return found;
}

}  // namespace

void prepare_page_web_processes(bool driven_by_automation) {
  // The page's script is small and mostly waits on the application: the JIT's code and
  // profiling data cost the web process more memory than the time they save is worth.
  // A value the user set is left alone.
  g_setenv("JSC_useJIT", "0", FALSE);
  // Without a GPU the engine's DMA-BUF renderer sets up buffers through Mesa's software GL in
  // both processes; drawing into shared memory instead saves about 15 MiB and a tenth of a
  // second before the page starts loading. Also left alone when the user set it.
  if (!driven_by_automation && !has_gpu()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

WebKitWebContext* new_page_web_context(WebKitWebsiteDataManager* data) {
  WebKitWebContext* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  // One page, never browsed away from: no caches sized for revisiting sites.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_spell_checking_enabled(context, FALSE);
  return context;
}

void apply_page_view_settings(WebKitSettings* settings, bool driven_by_automation) {
  if (!driven_by_automation) {
    webkit_settings_set_hardware_acceleration_policy(
        settings, has_gpu() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Nothing on the page plays, records or draws in 3D.
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
}

}  // namespace tarvel::shell
