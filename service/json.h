// The service's JSON: compact UTF-8 text with "<", ">", "&", U+2028 and U+2029 escaped;
// maps written in ascending key order, records in field order; reading matches member
// names to fields without regard to case. The lax reading ignores unknown members, the
// strict one (the guard policy) refuses them at any depth.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "service/error.h"

namespace service {

using tarvel::json::Value;

// A record or map as text; members are written in the order they are held.
std::string Encode(const Value& value);

// A value read without a type, as a map: numbers become doubles, members of every object
// are sorted by key, so that it is written back the way a map is.
Value asMap(const Value& value);

// One JSON text, read by the package's rules (repeated members kept for the decoders).
Result<Value> parse(std::string_view text);
// The same for the first value of the text only; what follows it is never read.
Result<Value> parseFirst(std::string_view text);

// The strict rule: every member of this object must fold to one of the names.
Result<void> knownFields(const Value& object, std::initializer_list<std::string_view> names);

}  // namespace service
