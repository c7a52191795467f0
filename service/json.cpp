/*
 * Wraps the shared JSON reader and writer, turns their errors into the service's own, and adds
 * sorted maps and the refusal of unknown members. Encode never reorders, so a value to be written
 * as a map must go through asMap first.
 */
#include "service/json.h"

#include <algorithm>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "coreconfig/settings.h"

namespace service {

std::string Encode(const Value& value) { return tarvel::json::compact_json(value, {.sort_keys = false}); }

Value asMap(const Value& value) {
  Value v = coreconfig::untyped(value);
  struct Sort {
    static void walk(Value& v) {
      if (auto* a = v.if_array()) {
        for (Value& e : *a) walk(e);
      } else if (auto* o = v.if_object()) {
        auto& members = o->members();
        // A stable sort, so repeated members with the same key stay in the order they were read.
        std::stable_sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.key < y.key; });
        for (auto& m : members) walk(m.value);
      }
    }
  };
  Sort::walk(v);
  return v;
}

Result<Value> parse(std::string_view text) {
  auto v = coreconfig::parseJSON(text);
  if (!v) return fail(v.error().message);
  return *v;
}

Result<Value> parseFirst(std::string_view text) {
  tarvel::json::ReadOptions options = coreconfig::readOptions();
  options.first_value_only = true;
  auto v = tarvel::json::parse_json_text(text, options);
  if (!v) return fail(v.error().message());
  return std::move(*v);
}

Result<void> knownFields(const Value& object, std::initializer_list<std::string_view> names) {
  // Anything but an object passes, and only this level is checked: the caller must check the type
  // and call again for nested objects.
  if (!object.is_object()) return {};
  for (const auto& member : object.as_object()) {
    bool known = std::any_of(names.begin(), names.end(),
                             [&](std::string_view name) { return coreconfig::foldEqual(member.key, name); });
    if (!known) return fail("json: unknown field \"" + member.key + "\"");
  }
  return {};
}

}  // namespace service
