// Helpers shared by the tests of the settings records.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/settings/field.h"
#include "desktop/settings/settings_document.h"

namespace tarvel::settings::test {

inline json::Value parse(std::string_view text) {
  auto v = json::parse_json_text(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// One line with Python's default separators, keys in their order.
inline std::string dump(const json::Value& v) { return json::py_json_dumps(v, {}); }

// Reads text as the member form T (duplicates as the text has them) and writes it back.
template <class T>
Field<T> read_text(std::string_view text) {
  auto doc = json::parse_json_document(text);
  EXPECT_TRUE(doc.has_value()) << text;
  if (!doc) return {};
  DuplicateIndex dups(doc->duplicates);
  return read_field<T>(doc->value, dups.root());
}

template <class T>
std::string write_text(const Field<T>& f) {
  if (const T* t = f.get()) return dump(Form<T>::write(*t));
  if (const json::Value* raw = f.raw_value()) return dump(*raw);
  return "<absent>";
}

// The whole document through the text reader and the writer, as one line.
inline std::string settings_roundtrip(std::string_view text) {
  auto s = settings_from_json(text);
  if (!s) return "error: " + s.error().message;
  return dump(settings_to_value(*s));
}

}  // namespace tarvel::settings::test
