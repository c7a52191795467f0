/*
 * Turns the JSON text of a request into a request struct, and a result into the reply object.
 * decodeRequest has one Decoder walk the members while a callback fills the field that belongs to
 * each index. Type errors collect in the decoder and are looked at once, at the end, so a partly
 * filled request is not returned.
 */
#include "service/request.h"

#include <cmath>

namespace service {

namespace {

// Null leaves out unchanged. An unsigned value is taken up to INT64_MAX, 9223372036854775807; one
// more, a fraction or a string is a type error.
void offset(coreconfig::Decoder& d, const Value& v, std::int64_t& out) {
  if (v.is_null()) return;
  if (v.is_i64()) {
    out = v.as_i64();
  } else if (v.is_u64() && v.as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.as_u64());
  } else {
    d.typeError(v, "Go struct field request.offset", "int64");
  }
}

}  // namespace

Result<request> decodeRequest(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Value& v = *parsed;
  request r;
  coreconfig::Decoder d;
  // The index is the place in this name list, so the list and the switch must change together:
  // "offset" stands tenth and is case 9.
  d.fields(v, "Go value", "main.request",
           {"op", "proxyWorker", "settings", "spec", "node", "method", "path", "body", "id", "offset"},
           [&](std::size_t i, const Value& m) {
             switch (i) {
               case 0: d.text(m, r.Op, "Go struct field request.op"); break;
               case 1: d.boolean(m, r.ProxyWorker, "Go struct field request.proxyWorker"); break;
               case 2: {
                 auto s = coreconfig::DecodeSettings(m);
                 if (!s) {
                   // An error the decoder already holds is left in place instead of being reported
                   // over.
                   if (d.ok()) d.typeError(m, "Go struct field request.settings", "coreconfig.Settings");
                 } else {
                   r.Settings = std::move(*s);
                 }
                 break;
               }
               // Taken as it is, whatever its kind, so spec does not fail the request here.
               case 3: r.Spec = m; break;
               case 4:
                 if (m.is_null()) {
                   r.Node.reset();
                 } else if (!m.is_object()) {
                   d.typeError(m, "Go struct field request.node", "map[string]interface {}");
                 } else {
                   r.Node = coreconfig::untyped(m).as_object();
                 }
                 break;
               case 5: d.text(m, r.Method, "Go struct field request.method"); break;
               case 6: d.text(m, r.Path, "Go struct field request.path"); break;
               case 7: d.optionalText(m, r.Body, "Go struct field request.body"); break;
               case 8: d.optionalText(m, r.ID, "Go struct field request.id"); break;
               case 9: offset(d, m, r.Offset); break;
             }
           });
  if (!d.ok()) return std::unexpected(Error{d.error().message, {}});
  return r;
}

Value reply(const Result<Value>& result) {
  tarvel::json::Object o;
  // A successful null is still written under value, so a reader must go by the member's name and
  // not by its content.
  if (result) {
    o.push_back("value", *result);
  } else {
    o.push_back("error", result.error().message);
  }
  return Value(std::move(o));
}

}  // namespace service
