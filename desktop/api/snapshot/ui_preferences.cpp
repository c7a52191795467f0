#include "desktop/api/snapshot/ui_preferences.h"

#include <optional>
#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "common/sys/files.h"
#include "desktop/settings/file_read.h"
#include "desktop/settings/ui_preferences.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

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

}  // namespace tarvel::api
