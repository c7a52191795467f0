/*
 * Turns JSON text, or a tree already parsed, into routing settings and holds the small value
 * helpers used along the way. Text goes through parseJSON, which keeps repeated members, and then
 * a decode function lets Decoder::fields hand it the members in document order. One Decoder is
 * passed by reference through all the nested decoding of a call, so the first type error stops the
 * later reads and finish turns it into the call's result. Problems inside smart-routing categories
 * and rules take another path: they are kept in SmartSettings::invalid while the decoding itself
 * still succeeds.
 */
#include "coreconfig/settings.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "common/text/unicode.h"

namespace coreconfig {

namespace json = tarvel::json;
namespace txt = tarvel::text;

namespace {

// The three number kinds share one word, so an error for 5 reads the same as one for 5.0.
const char* kindName(const Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "bool";
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::Double: return "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: return "object";
  }
  return "value";
}

// The last branch expects a double, so callers must have ruled out the other kinds. Integers
// beyond 2^53 may be rounded.
double numberValue(const Value& v) {
  if (v.is_u64()) return static_cast<double>(v.as_u64());
  if (v.is_i64()) return static_cast<double>(v.as_i64());
  return v.as_double();
}

// An integral double inside the 64-bit range, as that integer.
std::optional<std::int64_t> integral(double d) {
  // Infinity equals its own trunc, so it needs the separate isfinite test; 443.5 fails because
  // trunc gives 443.
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  // The upper bound is exclusive: 2^63 is an exact double but one more than the largest int64, and
  // casting it would be undefined. The lower bound, -2^63, does fit.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// Shortest text that reads back to the same double, with an exponent below 1e-4 and from 1e6.
std::string floatText(double d) {
  char buf[64];
  // The decimal exponent is read back from the scientific text, which avoids the rounding trouble
  // of a logarithm near powers of ten.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  std::size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  // 1234567.5 has exponent 6 and stays 1.2345675e+06, while 123456.5 has exponent 5 and is written
  // in full. The range also keeps the fixed form short enough for the buffer.
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Lists and objects in a bracketed form; such values never make a valid rule member.
void appendPlain(std::string& out, const Value& v) {
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const Value& item : v.as_array()) {
      if (!first) out += ' ';
      first = false;
      appendPlain(out, item);
    }
    out += ']';
  } else if (v.is_object()) {
    // Sorting by key makes the text independent of member order, and a repeated key keeps its last
    // value. The pointers refer into v, so the map must not outlive it.
    std::map<std::string, const Value*> sorted;
    for (const auto& m : v.as_object()) sorted[m.key] = &m.value;
    out += "map[";
    bool first = true;
    for (const auto& [k, item] : sorted) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      appendPlain(out, *item);
    }
    out += ']';
  } else if (v.is_null()) {
    // Only a null nested in a list or object gets here by way of text(), which returns an empty
    // string for a null of its own.
    out += "<nil>";
  } else {
    // text() calls back into this function only for arrays and objects, which were handled above,
    // so the recursion ends.
    out += text(&v);
  }
}

Route decodeRoute(Decoder& d, const Value& v) {
  Route r;
  // Starting at -1 makes an absent port look the same as an invalid one; portValue also gives -1
  // for null.
  int port = -1;
  // Points into v and is judged after the walk, so among repeated members the last one counts, a
  // null included.
  const Value* exitOnly = nullptr;
  // The visitor's index is the position in this name list, so the names and the case numbers must
  // change together.
  d.fields(v, "Settings.routes", "Route",
           {"name", "mode", "entry", "front", "tunnel", "exit", "expected", "chain", "combos", "port", "exit_only"},
           [&](std::size_t i, const Value& m) {
             switch (i) {
               case 0: d.text(m, r.Name, "Route.name"); break;
               case 1: d.text(m, r.Mode, "Route.mode"); break;
               case 2: d.text(m, r.Entry, "Route.entry"); break;
               case 3: d.text(m, r.Front, "Route.front"); break;
               case 4: d.text(m, r.Tunnel, "Route.tunnel"); break;
               case 5: d.text(m, r.Exit, "Route.exit"); break;
               case 6: d.text(m, r.Expected, "Route.expected"); break;
               case 7: d.textList(m, r.Chain, "Route.chain"); break;
               case 8:
                 d.list(m, r.Combos, "Route.combos",
                        [&](const Value& e, std::vector<std::string>& out) { d.textList(e, out, "Route.combos"); });
                 // Set on every visit, after the list is read, so a later null turns it off again
                 // along with the emptied list.
                 r.HasCombos = !m.is_null();
                 break;
               // A bad port becomes -1 here and raises no type error, unlike a bad text member.
               case 9: port = portValue(&m); break;
               case 10: exitOnly = &m; break;
             }
           });
  r.Port = port;
  r.ExitOnly = coreconfig::truthy(exitOnly);
  return r;
}

Binding decodeBinding(Decoder& d, const Value& v) {
  Binding b;
  d.fields(v, "Settings.bindings", "Binding", {"kind", "process", "route"}, [&](std::size_t i, const Value& m) {
    switch (i) {
      case 0: d.text(m, b.Kind, "Binding.kind"); break;
      case 1: d.text(m, b.Process, "Binding.process"); break;
      case 2: d.text(m, b.Route, "Binding.route"); break;
    }
  });
  return b;
}

// Strict reading with folded member names: a number as value is a type error here, while
// decodeSmart would turn it into text.
Rule decodeRule(Decoder& d, const Value& v) {
  Rule r;
  d.fields(v, "Rule", "Rule", {"kind", "value", "target", "category"}, [&](std::size_t i, const Value& m) {
    switch (i) {
      case 0: d.text(m, r.Kind, "Rule.kind"); break;
      case 1: d.text(m, r.Value, "Rule.value"); break;
      case 2: d.text(m, r.Target, "Rule.target"); break;
      case 3: d.text(m, r.Category, "Rule.category"); break;
    }
  });
  return r;
}

// Also used for a rule that is not an object and for a category that is not a string.
constexpr std::string_view kRuleCategoryMissing = "分流规则引用的分类不存在。";
constexpr std::string_view kCategoriesMalformed = "规则分类格式无效。";
constexpr std::string_view kCategoriesInvalid = "规则分类需要唯一的名称、标识和有效的开关状态。";

// Categories are checked before rules whatever their order in the document, which is why the
// members are first collected and converted only after the walk.
SmartSettings decodeSmart(Decoder& d, const Value& v) {
  // Six slots first; only a type error of the reader ends the decoding.
  const Value* enabled = nullptr;
  const Value* categories = nullptr;
  int port = 0;  // absent or null: not given
  std::optional<std::string> def;
  std::optional<std::string> ordinary;
  const Value* rules = nullptr;
  d.fields(v, "Settings.smart_routing", "SmartSettings",
           {"enabled", "port", "default", "ordinary_node", "rules", "categories"}, [&](std::size_t i, const Value& m) {
             switch (i) {
               case 0: enabled = &m; break;
               // Null gives 0 for "not given", even after an earlier valid port, while an explicit
               // 0 or "abc" gives -1 for "invalid".
               case 1: port = m.is_null() ? 0 : portValue(&m); break;
               case 2: d.optionalText(m, def, "SmartSettings.default"); break;
               case 3: d.optionalText(m, ordinary, "SmartSettings.ordinary_node"); break;
               case 4:
                 if (m.is_null()) {
                   rules = nullptr;
                 } else if (!m.is_array()) {
                   // A wrong type for the whole rules member fails the decoding, whereas a wrong
                   // shape of categories is only noted in invalid.
                   d.typeError(m, "SmartSettings.rules", "list");
                 } else {
                   rules = &m;
                 }
                 break;
               case 5: categories = &m; break;
             }
           });
  SmartSettings s;
  // After a type error the slots may be half filled; the default value returned here is dropped
  // later by finish.
  if (!d.ok()) return s;
  s.Enabled = coreconfig::truthy(enabled);
  s.Port = port;
  if (def) s.Default = *def;
  if (ordinary) s.Ordinary = *ordinary;
  std::optional<Value> categoriesValue;
  // The converted copy lives in a local because decodeCategories takes a pointer to it. Conversion
  // also settles repeated keys inside each category.
  if (categories != nullptr) categoriesValue = untyped(*categories);
  DecodedCategories decoded = decodeCategories(categoriesValue ? &*categoriesValue : nullptr);
  s.Categories = std::move(decoded.categories);
  s.invalid = std::move(decoded.error);
  auto note = [&](std::string_view message) {
    // The first problem stays, so a category error set just above is not replaced by one from the
    // rules.
    if (!s.invalid) s.invalid = Error{std::string(message)};
  };
  if (rules != nullptr) {
    for (const Value& raw : rules->as_array()) {
      if (!raw.is_object()) {
        note(kRuleCategoryMissing);
        // The entry is left out but the loop goes on, so Rules can be shorter than the list in the
        // document.
        continue;
      }
      // From here members are looked up by exact name, not through foldEqual, so "KIND" is not
      // read as kind.
      Value element = untyped(raw);
      Rule r;
      // text() accepts other types too: a value of 10 becomes "10" and a target of true becomes
      // "true".
      r.Kind = text(element.get("kind"));
      r.Value = text(element.get("value"));
      r.Target = text(element.get("target"));
      // An absent category is no problem. One of another type, such as 7, is noted and the rule is
      // still kept with an empty Category.
      if (const Value* c = element.get("category")) {
        if (c->is_string()) {
          r.Category = c->as_string();
        } else {
          note(kRuleCategoryMissing);
        }
      }
      s.Rules.push_back(std::move(r));
    }
  }
  return s;
}

Settings decodeSettings(Decoder& d, const Value& v) {
  Settings s;
  d.fields(v, "Settings", "Settings",
           {"routes", "nodes", "bindings", "app_capture", "tun_scope", "system_proxy_route", "single_route",
            "smart_routing", "exit_guard_enabled", "system_guard_enabled"},
           [&](std::size_t i, const Value& m) {
             switch (i) {
               case 0:
                 d.list(m, s.Routes, "Settings.routes", [&](const Value& e, Route& out) { out = decodeRoute(d, e); });
                 break;
               case 1:
                 if (m.is_null()) {
                   s.Nodes.clear();
                 } else if (!m.is_object()) {
                   d.typeError(m, "Settings.nodes", "map of node options");
                 } else {
                   // Filled aside and moved in at the end, so a repeated nodes member replaces the
                   // earlier map instead of merging with it.
                   std::map<std::string, NodeOptions> nodes;
                   for (const auto& node : m.as_object()) {
                     // A null node is no node: every reader treats it as missing.
                     if (node.value.is_null()) {
                       // The erase matters for repeated names: an object followed by null under
                       // the same name leaves no node.
                       nodes.erase(node.key);
                     } else if (!node.value.is_object()) {
                       // Leaves the visitor before the move below; fields then sees the error and
                       // stops the walk.
                       return d.typeError(node.value, "Settings.nodes", "node options");
                     } else {
                       nodes[node.key] = untyped(node.value).as_object();
                     }
                   }
                   s.Nodes = std::move(nodes);
                 }
                 break;
               case 2:
                 d.list(m, s.Bindings, "Settings.bindings",
                        [&](const Value& e, Binding& out) { out = decodeBinding(d, e); });
                 break;
               case 3: d.boolean(m, s.Capture, "Settings.app_capture"); break;
               case 4: d.text(m, s.Scope, "Settings.tun_scope"); break;
               case 5: d.text(m, s.Selected, "Settings.system_proxy_route"); break;
               case 6: d.boolean(m, s.Single, "Settings.single_route"); break;
               // The whole block is replaced, so a later null or partial block resets what an
               // earlier one had set.
               case 7: s.Smart = decodeSmart(d, m); break;
               // Null makes this switch absent, while the plain booleans keep their earlier value
               // on null.
               case 8: d.optionalBoolean(m, s.ExitGuard, "Settings.exit_guard_enabled"); break;
               case 9: d.boolean(m, s.Guarded, "Settings.system_guard_enabled"); break;
             }
           });
  return s;
}

template <typename T>
Result<T> finish(Decoder& d, T value) {
  // A value decoded up to the error is discarded here, so callers never receive partly read
  // settings.
  if (!d.ok()) return std::unexpected(d.error());
  return value;
}

}  // namespace

// The scope is compared exactly: "All" does not count, although member names ignore case.
bool Settings::FullTun() const { return Capture && Scope == "all"; }

tarvel::json::ReadOptions readOptions() {
  json::ReadOptions o;
  // Decoder::fields depends on seeing every repeat: with "tun_scope": "a" followed by a null one,
  // the text must stay "a".
  o.keep_duplicate_members = true;
  return o;
}

Result<Value> parseJSON(std::string_view text) {
  auto v = json::parse_json_text(text, readOptions());
  if (!v) return std::unexpected(Error{v.error().message()});
  return std::move(*v);
}

Result<Settings> DecodeSettings(std::string_view json) {
  auto v = parseJSON(json);
  if (!v) return std::unexpected(v.error());
  // The argument is now a Value, so this picks the tree overload and does not call itself.
  return DecodeSettings(*v);
}

Result<Settings> DecodeSettings(const Value& value) {
  // Each call needs its own Decoder, because a recorded failure cannot be cleared.
  Decoder d;
  Settings s = decodeSettings(d, value);
  return finish(d, std::move(s));
}

Result<SmartSettings> DecodeSmartSettings(std::string_view json) {
  auto v = parseJSON(json);
  if (!v) return std::unexpected(v.error());
  return DecodeSmartSettings(*v);
}

Result<SmartSettings> DecodeSmartSettings(const Value& value) {
  Decoder d;
  SmartSettings s = decodeSmart(d, value);
  return finish(d, std::move(s));
}

Result<Rule> DecodeRule(const Value& value) {
  Decoder d;
  Rule r = decodeRule(d, value);
  return finish(d, std::move(r));
}

Result<Binding> DecodeBinding(const Value& value) {
  Decoder d;
  Binding b = decodeBinding(d, value);
  return finish(d, std::move(b));
}

Value RuleJSON(const Rule& rule) {
  json::Object o;
  o.push_back("kind", rule.Kind);
  o.push_back("value", rule.Value);
  o.push_back("target", rule.Target);
  // Leaving out an empty category loses nothing, since DecodeRule reads an absent one as empty.
  if (!rule.Category.empty()) o.push_back("category", rule.Category);
  return o;
}

int PortNumber(const Value& value) {
  // Numbers and strings are both brought to decimal text, so a single digit loop applies the same
  // limits to them.
  std::string digits;
  if (value.is_u64()) {
    digits = std::to_string(value.as_u64());
  } else if (value.is_i64()) {
    digits = std::to_string(value.as_i64());
  } else if (value.is_double()) {
    // 443.0 passes as 443, while 443.5 and 1e300 have no int64 form and give 0.
    auto i = integral(value.as_double());
    if (!i) return 0;
    digits = std::to_string(*i);
  } else if (value.is_string()) {
    digits = std::string(txt::trim_space(value.as_string()));
  } else {
    return 0;
  }
  std::string_view s = digits;
  bool negative = false;
  // One sign at most is removed; a second one fails the digit test below.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::int64_t n = 0;
  for (char c : s) {
    // Digits only, so "443.0", "0x1bb" and "4e2" are refused as strings. Leading zeros are
    // harmless: "000443" gives 443.
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    if (n > 65535) return 0;  // nothing larger is a port, so stop before any overflow
  }
  // The sign was set aside earlier, so "-443" reaches this point as 443 and has to be refused
  // here.
  if (negative || n < 1) return 0;
  return static_cast<int>(n);
}

int portValue(const Value* value) {
  if (value == nullptr) return -1;
  int p = PortNumber(*value);
  // PortNumber's 0 becomes -1, which leaves 0 free to mean "not given" in SmartSettings.
  return p == 0 ? -1 : p;
}

bool truthy(const Value* value) { return value != nullptr && value->truthy(); }

std::string text(const Value* value) {
  if (value == nullptr) return "";
  switch (value->kind()) {
    case json::Kind::Null: return "";
    case json::Kind::Bool: return value->as_bool() ? "true" : "false";
    case json::Kind::U64: return std::to_string(value->as_u64());
    case json::Kind::I64: return std::to_string(value->as_i64());
    case json::Kind::Double: {
      double d = value->as_double();
      // Whole doubles print without a fraction, 7.0 as "7"; 1e21 is outside int64 and goes to
      // floatText, giving "1e+21".
      if (auto i = integral(d)) return std::to_string(*i);
      return floatText(d);
    }
    case json::Kind::String: return value->as_string();
    case json::Kind::Array:
    case json::Kind::Object: {
      std::string out;
      appendPlain(out, *value);
      return out;
    }
  }
  return "";
}

bool Clean(std::string_view s, std::size_t limit) {
  if (s.empty()) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    txt::CodePoint cp = txt::decode_utf8(s, i);
    // Covers C0, DEL and C1 as code points, not bytes; U+00A0 is the first one accepted after that
    // range.
    if (cp.value <= 0x1F || (cp.value >= 0x7F && cp.value <= 0x9F)) return false;
    // Counts code points, so three Chinese characters fit a limit of 3 although they take nine
    // bytes.
    if (++count > limit) return false;
    i += cp.length;
  }
  return true;
}

DecodedCategories decodeCategories(const Value* value) {
  DecodedCategories out;
  if (value == nullptr || value->is_null()) return out;
  // A failure returns a fresh result, so categories accepted before the bad one are dropped too.
  auto fail = [](std::string_view message) { return DecodedCategories{{}, Error{std::string(message)}}; };
  if (!value->is_array()) return fail(kCategoriesMalformed);
  std::set<std::string> ids;
  std::set<std::string> names;
  for (const Value& element : value->as_array()) {
    if (!element.is_object()) return fail(kCategoriesMalformed);
    const Value* id = element.get("id");
    const Value* name = element.get("name");
    const Value* enabled = element.get("enabled");
    // Trimming serves only the emptiness test; the ID is stored and compared with its spaces.
    if (id == nullptr || !id->is_string() || txt::trim_space(id->as_string()).empty()) return fail(kCategoriesInvalid);
    if (name == nullptr || !name->is_string() || txt::trim_space(name->as_string()).empty()) {
      return fail(kCategoriesInvalid);
    }
    if (enabled == nullptr || !enabled->is_bool()) return fail(kCategoriesInvalid);
    // Names clash when they differ only in case or outer spaces, as "Mail" and " mAIL " do,
    // whereas the IDs "a" and "A" are distinct.
    std::string folded = txt::to_lower(txt::trim_space(name->as_string()));
    if (!ids.insert(id->as_string()).second || !names.insert(folded).second) return fail(kCategoriesInvalid);
    out.categories.push_back(Category{id->as_string(), name->as_string(), enabled->as_bool()});
  }
  return out;
}

// The member is read by code point and the field by byte, so field must be plain ASCII.
bool foldEqual(std::string_view member, std::string_view field) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < member.size();) {
    txt::CodePoint cp = txt::decode_utf8(member, i);
    i += cp.length;
    if (j >= field.size()) return false;
    char32_t c = cp.value;
    // The two letters outside ASCII whose case folds into it.
    if (c == 0x212A) c = 'k';
    if (c == 0x017F) c = 's';
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    char f = field[j++];
    if (f >= 'A' && f <= 'Z') f = static_cast<char>(f - 'A' + 'a');
    // The cast keeps a char above 0x7F from being sign-extended into a huge value.
    if (c != static_cast<unsigned char>(f)) return false;
  }
  // Refuses a member that is only a prefix: "rout" ends with j at 4 while "routes" has size 6.
  return j == field.size();
}

Value untyped(const Value& value) {
  switch (value.kind()) {
    case json::Kind::U64:
    case json::Kind::I64: return Value(numberValue(value));
    case json::Kind::Array: {
      json::Array items;
      items.reserve(value.as_array().size());
      for (const Value& v : value.as_array()) items.push_back(untyped(v));
      return items;
    }
    case json::Kind::Object: {
      json::Object o;
      // set() puts a repeated key in its existing place, so port 443 followed by port 8443 leaves
      // one port, 8443.
      for (const auto& m : value.as_object()) o.set(m.key, untyped(m.value));
      return o;
    }
    default: return value;
  }
}

void Decoder::typeError(const Value& value, std::string_view where, std::string_view type) {
  // Later errors are often a result of the first, and the message should name the first place that
  // failed.
  if (failure_) return;
  failure_ = Error{fmt::format("json: cannot unmarshal {} into {} of type {}", kindName(value), where, type)};
}

// The simple readers don't check ok() themselves; fields and list do so between members and
// elements.
void Decoder::text(const Value& value, std::string& out, std::string_view where) {
  if (value.is_null()) return;
  if (!value.is_string()) return typeError(value, where, "string");
  out = value.as_string();
}

void Decoder::boolean(const Value& value, bool& out, std::string_view where) {
  if (value.is_null()) return;
  if (!value.is_bool()) return typeError(value, where, "bool");
  out = value.as_bool();
}

void Decoder::optionalText(const Value& value, std::optional<std::string>& out, std::string_view where) {
  if (value.is_null()) {
    out.reset();
    return;
  }
  if (!value.is_string()) return typeError(value, where, "string");
  out = value.as_string();
}

void Decoder::optionalBoolean(const Value& value, std::optional<bool>& out, std::string_view where) {
  if (value.is_null()) {
    out.reset();
    return;
  }
  if (!value.is_bool()) return typeError(value, where, "bool");
  out = value.as_bool();
}

void Decoder::textList(const Value& value, std::vector<std::string>& out, std::string_view where) {
  // Each element starts as an empty string and null leaves it so, which means a null in the list
  // becomes "" and is not dropped.
  list(value, out, where, [&](const Value& e, std::string& s) { text(e, s, where); });
}

}  // namespace coreconfig
