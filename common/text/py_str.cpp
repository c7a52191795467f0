/*
 * Turns a JSON value into text by its kind: null, booleans and strings can get Python's spelling,
 * and the rest goes through the JSON writer. The public functions differ in the ensure_ascii flag
 * and in which kinds they leave to that writer.
 */
#include "common/text/py_str.h"

#include "common/json/py_text.h"

namespace tarvel::text {

namespace {

std::string dumps(const json::Value& v, bool ensure_ascii) {
  json::PyJsonOptions options;
  options.ensure_ascii = ensure_ascii;
  return json::py_json_dumps(v, options);
}

// Only the outermost value is treated this way: the string abc comes out bare, but inside an array
// it keeps its JSON quotes.
std::string str_text(const json::Value& v, bool ensure_ascii) {
  switch (v.kind()) {
    case json::Kind::Null: return "None";
    case json::Kind::Bool: return v.as_bool() ? "True" : "False";
    case json::Kind::String: return v.as_string();
    default: return dumps(v, ensure_ascii);
  }
}

}  // namespace

std::string py_str(const json::Value& value) { return str_text(value, true); }

std::string py_str_utf8(const json::Value& value) { return str_text(value, false); }

std::string py_str_optional(const json::Value* value) { return value ? str_text(*value, false) : "None"; }

std::string py_str_or_json(const json::Value& value) {
  if (value.is_null()) return "None";
  if (value.is_string()) return value.as_string();
  return dumps(value, true);
}

std::string json_text(const json::Value& value) { return dumps(value, true); }

}  // namespace tarvel::text
