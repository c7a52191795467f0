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
    std::size_t line = 1, column = 1;
    for (char c : text) {
      if (c == '\n') {
        ++line;
        column = 1;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++column;
      } else {
        break;
      }
    }
    ReadError e = invalid_type(doc->value, RecordTraits<Settings>::expected);
    e.message += fmt::format(" at line {} column {}", line, column);
    return std::unexpected(std::move(e));
  }
  DuplicateIndex duplicates(doc->duplicates);
  return read_record<Settings>(doc->value, duplicates.root());
}

json::Value settings_to_value(const Settings& settings) { return json::Value(write_record(settings)); }

}  // namespace tarvel::settings
