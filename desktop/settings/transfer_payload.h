// The plaintext of a settings transfer file: the settings record as compact JSON text.
// Its layout is that of the file format itself (no white space, minimal escapes, UTF-8
// as it is), with floats always showing a fraction or an exponent so that they read
// back as floats, and non-finite numbers as null.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/settings_document.h"

namespace tarvel::settings {

inline constexpr std::string_view kOrderedRecordNotObject = "an ordered settings record must be an object";

// Only the quotation mark, the backslash and U+0000 to U+001F are escaped: \b \t \n \f \r
// by name, the others as \u00xx in lower case.
void append_transfer_string(std::string& out, std::string_view text);
// The shortest text that reads back to the same double, always with "." or "e"
// (1.0, 1e16, 1.5e-7, 0.0001); NaN and the infinities as null.
void append_transfer_float(std::string& out, double x);
// The compact writer with that string escaping and the given writer of doubles; other
// compact texts with the same minimal escaping share it.
void append_minimal_json(std::string& out, const json::Value& value, void (*append_double)(std::string&, double));
void append_transfer_json(std::string& out, const json::Value& value);

// The record as the settings writer lays it out, in the compact text above.
std::expected<std::string, AppError> settings_to_json(const Settings& record);

}  // namespace tarvel::settings
