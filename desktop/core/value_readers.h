// Forgiving readers for the loosely typed members of the core's connection records and
// of settings: any value is first read as its text form, empty or zero counts as absent,
// and a time that cannot be read is simply absent.
#pragma once

#include <optional>
#include <string>

#include "common/json/value.h"
#include "common/text/py_str.h"

namespace tarvel::core {

using text::py_str;

// Seconds since the Unix epoch with the fraction (at most six digits of it are read).
// Texts with an offset name their instant; the others are local times of this machine.
std::optional<double> parse_timestamp(const json::Value* value);

// A copy of the member when `value` is an object and the member is truthy; else null.
json::Value truthy_member(const json::Value& value, std::string_view key);

// The route whose listener carries the name "tarvel-N" or "tarvel-N-...": the N-th route.
const json::Value* route_of_listener_name(const json::Value& name, const json::Array& routes);

// {"kind": kind, "name": name}.
json::Value kind_name_record(std::string kind, json::Value name);

// A host name for comparing: the text lower-cased without trailing dots; "" for falsy values.
std::string host_key(const json::Value* value);

}  // namespace tarvel::core
