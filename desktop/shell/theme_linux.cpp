/*
 * Asks GSettings whether the GNOME interface schema's colour scheme is "prefer-dark".
 */
#include <gio/gio.h>

#include <string>

#include "desktop/shell/theme.h"

namespace tarvel::shell {

bool desktop_prefers_dark() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  // Schema and key are looked up first because GSettings aborts the process when asked for one
  // that is not installed; here a missing one just means false.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) return false;
  bool dark = false;
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* scheme = g_settings_get_string(settings, "color-scheme");
    dark = scheme != nullptr && std::string(scheme) == "prefer-dark";
    g_free(scheme);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return dark;
}

}  // namespace tarvel::shell
