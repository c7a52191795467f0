// Small text helpers of the leak and exit reports: JSON values as shown texts, country
// names, and lists of distinct texts.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"

namespace tarvel::checks {

// A JSON value as the desktop shows it: a text itself, "None", "True" and "False", numbers
// as Python writes them, a list or object as json.dumps writes it (", " and ": ", every
// character beyond "~" escaped).
std::string json_value_text(const json::Value& value);

// The empty text for an absent or falsy value (null, false, zero, "", [] or {}); otherwise
// its json_value_text.
std::string truthy_text(const json::Value* value);

// The Chinese name of a country code (upper-cased first, in full: "ß" is "SS"), else the
// upper-cased code.
std::string country_name(std::string_view code);

// The texts in order, without empty ones and without repeats.
std::vector<std::string> distinct_texts(const std::vector<std::string>& texts);

// A copy of the first member among `names` that is present and truthy, else "".
json::Value first_truthy(const json::Value& object, std::initializer_list<std::string_view> names);

}  // namespace tarvel::checks
