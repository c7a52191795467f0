/*
 * Builds the page's preferences at start by laying valid members over defaults, and later saves
 * the page's changes. Loading applies the settings document first and the file second, so the file
 * wins where both hold a valid member. Saving checks the whole payload before it takes the lock,
 * writes the file, and replaces the live preferences only after the write succeeded. The saved
 * file carries the stored configuration_id, which is what loading compares to decide whether the
 * file belongs to these settings.
 */
#include "desktop/api/snapshot/ui_preferences.h"

#include <optional>
#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "common/sys/files.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/file_read.h"
#include "desktop/settings/ui_preferences.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kThemeInvalid = "请选择有效的界面主题。";
constexpr std::string_view kGuideInvalid = "使用引导的显示设置无效。";
constexpr std::string_view kSidebarInvalid = "侧栏宽度应在 168 到 320 之间。";

bool is_exact_integer(const json::Value& value) { return value.is_integer(); }

// A file that cannot be read (a folder, a FIFO, a file past the bound) counts as no file.
std::optional<json::Value> read_preferences_file(const std::filesystem::path& file) {
  auto text = sys::read_file_limited(settings::sys_path(file), kUiPreferencesFileLimit);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
  // The reader refuses text that is not UTF-8, which counts as no file as well.
  auto parsed = json::parse_json_text(rest);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Invalid members are skipped one by one, so the value already in `into` survives a bad one and
// the rest of the object still counts.
void copy_valid(json::Object& into, const json::Value* from) {
  const json::Object* members = from != nullptr ? from->if_object() : nullptr;
  if (members == nullptr) return;
  for (const auto& member : *members) {
    if (settings::valid_ui_preference(member.key, member.value)) into.set(member.key, member.value);
  }
}

}  // namespace

json::Object load_ui_preferences(const json::Value& settings, const std::filesystem::path& file) {
  json::Object result{{"theme", "system"}, {"sidebar_width", nullptr}};
  const json::Value* stored = settings.get("ui_preferences");
  // Something other than an object counts as no stored preferences and thus no stored id; only a
  // file without an id can then match.
  if (stored != nullptr && !stored->is_object()) stored = nullptr;
  copy_valid(result, stored);

  auto from_file = read_preferences_file(file);
  if (from_file) {
    const json::Value* stored_id = stored != nullptr ? stored->get("configuration_id") : nullptr;
    const json::Value* file_id = from_file->get("configuration_id");
    bool same = (stored_id == nullptr && file_id == nullptr) ||
                (stored_id != nullptr && file_id != nullptr && *stored_id == *file_id);
    if (same) copy_valid(result, &*from_file);
  }
  return result;
}

TaskResult save_ui_preferences(DesktopApi& api, const json::Value& payload) {
  json::Object changes;
  if (const json::Value* theme = payload.get("theme")) {
    if (!settings::valid_ui_preference("theme", *theme)) return failure_reply(std::string(kThemeInvalid));
    changes.push_back("theme", *theme);
  }
  if (const json::Value* guide = payload.get("first_run_guide_dismissed")) {
    if (!guide->is_bool()) return failure_reply(std::string(kGuideInvalid));
    changes.push_back("first_run_guide_dismissed", *guide);
  }
  const json::Value* width = payload.get("sidebar_width");
  // A payload with neither theme nor guide is treated as a sidebar change. An empty payload
  // therefore tests a null width and is refused with the sidebar message, as is an explicit null.
  if (width != nullptr || changes.empty()) {
    json::Value tested = width != nullptr ? *width : json::Value();
    if (!is_exact_integer(tested) || !settings::valid_ui_preference("sidebar_width", tested)) {
      return failure_reply(std::string(kSidebarInvalid));
    }
    changes.push_back("sidebar_width", tested);
  }

  // Held over the comparison, the write and the swap, so two saves at once cannot each start from
  // the same old copy and lose the other's change.
  std::lock_guard serial(api.ui_preferences_mutex());
  json::Object merged = api.copy_ui_preferences();
  bool unchanged = true;
  for (const auto& change : changes) {
    const json::Value* held = merged.find(change.key);
    if (held == nullptr || !(*held == change.value)) unchanged = false;
  }
  if (unchanged) return ok_reply(nullptr);
  for (const auto& change : changes) merged.set(change.key, change.value);

  // The configuration id is added to the file's copy only; `merged`, which becomes the live
  // preferences, does not receive it here.
  json::Object file = merged;
  auto settings = api.current_settings();
  if (const json::Value* stored = settings->get("ui_preferences"); stored != nullptr && stored->is_object()) {
    if (const json::Value* id = stored->get("configuration_id")) file.set("configuration_id", *id);
  }
  if (!settings::write_json_file_atomically(settings::data_dir() / "ui-preferences.json", file)) {
    return failure_reply(std::string(kUiPreferencesUnsaved));
  }
  // Comes after the write: had the live copy changed first, a retry after a failed write would
  // look unchanged and never reach the disk.
  api.set_live_preferences(std::move(merged));
  return ok_reply(nullptr);
}

}  // namespace tarvel::api
