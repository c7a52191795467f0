// A JSON value as the plain text Python's str() gives for it, in the five variants the
// application uses for messages, logs, keys and comparisons.
#pragma once

#include <string>

#include "common/json/value.h"

namespace tarvel::text {

std::string py_str(const json::Value& value);                // containers with ensure_ascii on
std::string py_str_utf8(const json::Value& value);           // containers with ensure_ascii off
std::string py_str_optional(const json::Value* value);       // absent is "None"
std::string py_str_or_json(const json::Value& value);        // booleans and numbers as JSON
std::string json_text(const json::Value& value);             // always JSON text

}  // namespace tarvel::text
