/*
 * Converts ports, routes and bindings between JSON values and typed records: lists are read
 * through read_field, records are written through write_record, and a port is tried as a number
 * before it is tried as a string.
 */
#include "desktop/settings/routes.h"

#include <cmath>

namespace tarvel::settings {

json::Value Port::to_value() const {
  if (const Number* n = number()) return n->to_value();
  return json::Value(*text());
}

std::optional<Port> port_from_value(const json::Value& v) {
  // JSON has no spelling for NaN or an infinity, so such a double must not become a Port.
  if (v.is_double() && !std::isfinite(v.as_double())) return std::nullopt;
  if (auto n = Number::from_value(v)) return Port(Port::Held(*n));
  if (const std::string* s = v.if_string()) return Port(Port::Held(*s));
  return std::nullopt;
}

Field<List<Route>> route_list_from_value(const json::Value& v, const Duplicates* dups) {
  return read_field<List<Route>>(v, dups);
}

Field<List<Binding>> binding_list_from_value(const json::Value& v, const Duplicates* dups) {
  return read_field<List<Binding>>(v, dups);
}

json::Value route_to_value(const Route& route) { return json::Value(write_record(route)); }

json::Value binding_to_value(const Binding& binding) { return json::Value(write_record(binding)); }

}  // namespace tarvel::settings
