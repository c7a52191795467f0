#include "desktop/settings/transfer_import.h"

#include <algorithm>

#include "desktop/settings/builtin_nodes.h"
#include "desktop/settings/settings_document.h"
#include "desktop/settings/swap_remove.h"
#include "desktop/settings/transfer_file.h"
#include "desktop/settings/ui_preferences.h"

namespace tarvel::settings {

namespace {

std::unexpected<AppError> refused(std::string_view message) {
  return std::unexpected(AppError::refused(std::string(message)));
}

const std::string* text_member(const json::Value& payload, std::string_view name) {
  const json::Value* v = payload.get(name);
  return v != nullptr ? v->if_string() : nullptr;
}

template <class T>
std::uint64_t count_of(const Field<T>& field) {
  const T* typed = field.get();
  return typed != nullptr ? typed->size() : 0;
}

json::Value preview_counts(const Settings& s) {
  return json::Value(json::Object{
      {"routes", json::Value::u64(count_of(s.routes))},
      {"nodes", json::Value::u64(count_of(s.nodes))},
      {"subscriptions", json::Value::u64(count_of(s.subscriptions))},
      {"profiles", json::Value::u64(count_of(s.network_profiles))},
      {"cloud_devices", json::Value::u64(count_of(s.cloud_devices))},
  });
}

std::string pending_token(const PendingImport& pending) {
  if (const auto* p = std::get_if<PickedImport>(&pending)) return p->token;
  if (const auto* p = std::get_if<PreviewedImport>(&pending)) return p->token;
  return {};
}

std::expected<json::Value, AppError> pick(TransferContext& context) {
  PendingImportSlot& slot = context.api.pending_import();
  {
    std::lock_guard lock(slot.mutex);
    slot.pending = std::monostate{};
  }
  WindowHost* host = context.api.window_host();
  if (host == nullptr) return refused(window_not_ready);
  // No lock while the dialog is open: it may stay open for long.
  std::optional<std::filesystem::path> path = host->open_file_dialog(transfer_import_dialog());
  if (!path) return json::Value(json::Object{{"cancelled", json::Value(true)}});
  std::string token = random_uuid_v4();
  {
    std::lock_guard lock(slot.mutex);
    slot.pending = PickedImport{token, std::move(*path)};
  }
  return json::Value(json::Object{{"token", json::Value(token)}});
}

std::expected<json::Value, AppError> preview(PendingImport& pending, std::string_view passphrase) {
  // A failure below leaves the import picked, so the same token may try again.
  if (auto* previewed = std::get_if<PreviewedImport>(&pending)) {
    pending = PickedImport{std::move(previewed->token), std::move(previewed->path)};
  }
  auto& picked = std::get<PickedImport>(pending);
  auto bytes = read_transfer_candidate(picked.path);
  if (!bytes) return std::unexpected(bytes.error());
  auto payload = open_transfer_file(*bytes, passphrase);
  if (!payload) return refused(kTransferOpenFailed);
  auto record = settings_from_json(*payload);
  // The reader's own message would tell a wrong passphrase from a bad payload.
  if (!record || !record->nodes.is_typed() || !record->routes.is_typed()) return refused(kTransferOpenFailed);
  json::Value counts = preview_counts(*record);
  pending = PreviewedImport{std::move(picked.token), std::move(picked.path), std::move(*record)};
  return counts;
}

std::expected<json::Value, AppError> apply(TransferContext& context, PendingImport& pending) {
  auto* previewed = std::get_if<PreviewedImport>(&pending);
  if (previewed == nullptr) return std::unexpected(require_transfer_preview());
  json::Value document = settings_to_value(previewed->record);
  auto guard = context.dispatch.begin_operation(kImportAction);
  if (!guard) return std::unexpected(guard.error());
  auto applied = apply_imported_configuration(context, std::move(document));
  context.dispatch.end_operation(std::move(*guard));
  if (!applied) return std::unexpected(applied.error());
  pending = std::monostate{};
  return json::Value(json::Object{{"detail", json::Value(kImportedDetail)}});
}

}  // namespace

AppError require_transfer_preview() { return AppError::refused(std::string(kImportPreviewFirst)); }

std::expected<void, AppError> apply_imported_configuration(TransferContext& context, json::Value document) {
  if (!document.is_object()) return std::unexpected(AppError::internal("the imported configuration is not an object"));
  update_builtin_nodes(document);
  std::shared_ptr<const json::Value> current = context.api.current_settings();
  json::Object& imported = document.as_object();
  for (std::string_view name : kKeptSwitches) {
    if (const json::Value* value = current->get(name)) {
      imported.set(std::string(name), *value);
    } else {
      swap_remove(imported, name);
    }
  }
  if (context.backend.core_running() && json::truthy(imported.find("app_capture")) &&
      !context.rights.is_user_an_admin() && context.rights.tun_service_state() != "running") {
    return refused(kImportNeedsAdmin);
  }
  json::Object preferences{{"theme", json::Value("system")}, {"sidebar_width", json::Value()}};
  if (const json::Object* given = document.get("ui_preferences") ? document.get("ui_preferences")->if_object()
                                                                 : nullptr) {
    for (const json::Member& m : *given) {
      if (valid_ui_preference(m.key, m.value)) preferences.set(m.key, m.value);
    }
  }

  std::lock_guard lock(context.api.ui_preferences_mutex());
  json::Object stored = preferences;
  stored.set("configuration_id", json::Value(random_uuid_v4()));
  imported.set("ui_preferences", json::Value(std::move(stored)));
  auto reply = context.dispatch.commit_from_action(std::move(document), kImportLabel, false);
  if (!reply) return std::unexpected(reply.error());
  context.api.set_live_preferences(std::move(preferences));
  context.api.notify_changed();
  return {};
}

std::expected<json::Value, AppError> import_settings_transfer(TransferContext& context, const json::Value& payload) {
  const std::string* step = text_member(payload, "step");
  if (step != nullptr && *step == "pick") return pick(context);

  PendingImportSlot& slot = context.api.pending_import();
  std::lock_guard lock(slot.mutex);
  const std::string* token = text_member(payload, "token");
  if (std::holds_alternative<std::monostate>(slot.pending) || token == nullptr ||
      *token != pending_token(slot.pending)) {
    return refused(kImportPickAgain);
  }
  const json::Value* confirmed = payload.get("confirmed");
  if (step != nullptr && *step == "preview") {
    const std::string* passphrase = text_member(payload, "passphrase");
    return preview(slot.pending, passphrase != nullptr ? std::string_view(*passphrase) : std::string_view());
  }
  if (step != nullptr && *step == "apply" && confirmed != nullptr && confirmed->is_bool() && confirmed->as_bool()) {
    return apply(context, slot.pending);
  }
  if (step != nullptr && *step == "cancel") {
    slot.pending = std::monostate{};
    return json::Value();
  }
  return refused(kImportConfirmFirst);
}

}  // namespace tarvel::settings
