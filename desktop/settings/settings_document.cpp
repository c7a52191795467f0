#include "desktop/settings/settings_document.h"

#include <fmt/format.h>

#include "common/json/reader.h"

namespace tarvel::settings {

std::expected<Settings, ReadError> parse_settings(json::Value document) { return settings_from_value(document); }

std::expected<Settings, ReadError> settings_from_value(const json::Value& document) {
  return read_record<Settings>(document, nullptr);
}

std::expected<Settings, ReadError> settings_from_json(std::string_view text) {
  auto doc = json::parse_json_document(text);
  if (!doc) return std::unexpected(ReadError{doc.error().message()});
  if (!doc->value.is_object()) {
    // The text is not an object: name what was found, at the place where it starts.
    std::size_t start = text.find_first_not_of(" \t\r\n");
    ReadError e = invalid_type(doc->value, RecordTraits<Settings>::expected);
    e.message += text_position(text, start + 1);
    return std::unexpected(std::move(e));
  }
  DuplicateIndex duplicates(doc->duplicates);
  if (const Duplicates* top = duplicates.root()) {
    // The first known member the text repeats, and where it repeats it.
    for (const std::string& key : top->keys) {
      if (is_known_member<Settings>(key)) {
        ReadError e = duplicate_field(key);
        e.message += text_position(text, top->offset_of(key));
        return std::unexpected(std::move(e));
      }
    }
  }
  return read_record<Settings>(doc->value, duplicates.root());
}

json::Value settings_to_value(const Settings& settings) { return json::Value(write_record(settings)); }

}  // namespace tarvel::settings
