/*
 * Wraps an update together with the payload's check id, so the page can tell which running check
 * it belongs to.
 */
#include "desktop/clients/check_progress.h"

namespace tarvel::clients {

void emit_check_progress(settings::PageEventSink* page, const json::Value& payload, json::Value update) {
  const json::Value* id = payload.get("check_id");
  if (page == nullptr || id == nullptr || !id->is_string()) return;
  page->push_ui_event("tarvel-check-progress", json::Object{{"id", *id}, {"update", std::move(update)}});
}

}  // namespace tarvel::clients
