/*
 * Edits the bindings list of the settings, which ties programs to routes, and checks a stored
 * binding against the backend's connections. Saving and deleting copy the current settings,
 * rebuild the list in the copy and hand it to verify_and_commit, so an earlier error leaves the
 * live settings as they were. Checking changes nothing and gives the backend the same snapshot in
 * which the binding was found.
 */
#include "desktop/api/editing/binding_editing.h"

#include <fmt/format.h>

#include "coreconfig/program_path.h"
#include "desktop/api/state/commit.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/settings/full_lower.h"

namespace tarvel::api {

namespace {

const json::Value& process_of(const json::Value& value) {
  // Static, so the returned reference outlives the call. A value without "process" compares equal
  // to one whose "process" is JSON null.
  static const json::Value null;
  const json::Value* process = value.get("process");
  return process != nullptr ? *process : null;
}

bool separator(char c) { return c == '\\' || c == '/'; }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool absolute_windows_path(std::string_view p) {
  // "C:\app.exe" passes, "C:app.exe" does not: without the separator Windows resolves it against
  // the drive's current directory.
  bool drive_rooted = p.size() >= 3 && ascii_letter(p[0]) && p[1] == ':' && separator(p[2]);
  // \\?\ and \\.\ are verbatim and device paths; \\server\share is UNC.
  bool device = p.size() >= 4 && separator(p[0]) && separator(p[1]) && (p[2] == '?' || p[2] == '.') && separator(p[3]);
  bool unc = false;
  if (!device && p.size() > 2 && separator(p[0]) && separator(p[1])) {
    std::size_t server_end = p.find_first_of("\\/", 2);
    // For "\\server\share" server_end is 8 and the share starts at 9. "\\server\" fails for want
    // of a share, "\\\share" for an empty server name.
    unc = server_end != std::string_view::npos && server_end > 2 && server_end + 1 < p.size() &&
          !separator(p[server_end + 1]);
  }
  return drive_rooted || device || unc;
}

}  // namespace

// A Windows path stays a path binding here too, so the core configuration build judges its
// form rather than taking it for a process name.
std::string_view binding_kind(std::string_view p) {
  return absolute_windows_path(p) || coreconfig::absoluteProgramPath(p) ? "path" : "name";
}

json::Array remaining_bindings(const json::Value& bindings, const json::Value& payload) {
  json::Array kept;
  // Anything but a list gives an empty one, which delete_binding then stores.
  if (!bindings.is_array()) return kept;
  for (const auto& binding : bindings.as_array()) {
    if (!(process_of(binding) == process_of(payload))) kept.push_back(binding);
  }
  return kept;
}

std::expected<json::Value, AppError> save_binding(DesktopApi& api, const json::Value& payload) {
  json::Value settings = *api.settings();
  std::string process = payload_text(payload, "process");
  std::string name = payload_text(payload, "name");
  std::string folded = settings::full_lowercase(process);
  json::Array bindings;
  if (const json::Value* stored = settings.get("bindings"); stored != nullptr && stored->is_array()) {
    for (const auto& binding : stored->as_array()) {
      const json::Value& other = process_of(binding);
      // Letter case is ignored here, so saving "app.exe" replaces a stored "App.exe" and the new
      // entry goes to the end of the list. remaining_bindings compares exactly, so a deletion must
      // give the process as it was stored.
      if (settings::full_lowercase(other.is_string() ? other.as_string() : "") != folded) bindings.push_back(binding);
    }
  }
  std::string_view kind = binding_kind(process);
  if (name.empty()) name = process;
  const json::Value* route = payload.get("route");
  bindings.push_back(json::Object{{"name", name},
                                  {"kind", std::string(kind)},
                                  {"process", process},
                                  {"route", route != nullptr ? *route : json::Value()}});
  settings.as_object().set("bindings", std::move(bindings));
  // Generates the core configuration from the edited copy first; an error ends the save before
  // anything is committed.
  if (auto proved = api.generate_core_config(settings, false); !proved) return std::unexpected(proved.error());
  return verify_and_commit(api, std::move(settings), "应用绑定已保存");
}

std::expected<json::Value, AppError> delete_binding(DesktopApi& api, const json::Value& payload) {
  json::Value settings = *api.settings();
  const json::Value* stored = settings.get("bindings");
  json::Array kept = remaining_bindings(stored != nullptr ? *stored : json::Value(), payload);
  settings.as_object().set("bindings", std::move(kept));
  return verify_and_commit(api, std::move(settings), "应用绑定已移除");
}

std::expected<json::Value, AppError> verify_binding(DesktopApi& api, const json::Value& payload) {
  std::shared_ptr<const json::Value> settings = api.settings();
  const json::Value* bindings = settings->get("bindings");
  std::optional<std::size_t> position;
  if (bindings != nullptr && bindings->is_array()) {
    // Stops at the first match. The index counts every stored entry, since the backend receives it
    // together with the whole settings.
    for (std::size_t i = 0; i < bindings->as_array().size() && !position; ++i) {
      if (process_of(bindings->as_array()[i]) == process_of(payload)) position = i;
    }
  }
  if (!position) return std::unexpected(AppError::refused("请选择有效的应用绑定。"));
  auto counts = api.backend().check_app_bindings(*settings, *position);
  if (!counts) return std::unexpected(counts.error());
  return json::Value(json::Object{
      {"detail", fmt::format("{} 条活动连接走指定链路，{} 条未走指定链路。无连接时请先在应用内发起联网操作。",
                             counts->on_route, counts->off_route)}});
}

}  // namespace tarvel::api
