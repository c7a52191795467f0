// The routing settings as the service and the probe read them, the package's JSON reading
// rules, and the small value helpers every builder shares.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"

namespace coreconfig {

using tarvel::json::Value;

// Every failure of the package: a sentence for the user, or the JSON reader's own text.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;

struct Route {
  std::string Name{};
  std::string Mode{};
  std::string Entry{};
  std::string Front{};
  std::string Tunnel{};
  std::string Exit{};
  std::string Expected{};
  std::vector<std::string> Chain{};
  std::vector<std::vector<std::string>> Combos{};
  bool HasCombos = false;  // `combos` was given as a list, an empty one included
  int Port = 0;  // 1..65535, or -1 once decoded from an absent or invalid member
  bool ExitOnly = false;
};

struct Binding {
  std::string Kind;  // "path" or "name"
  std::string Process;
  std::string Route;
};

struct Rule {
  std::string Kind;
  std::string Value;
  std::string Target;
  std::string Category;
};

struct Category {
  std::string ID;
  std::string Name;
  bool Enabled = false;
};

struct SmartSettings {
  bool Enabled = false;
  int Port = 0;  // 0: not given; -1: invalid
  std::string Default;
  std::string Ordinary;
  std::vector<Rule> Rules;
  std::vector<Category> Categories;
  // The first problem in the categories or rules, reported only when the rules are used.
  std::optional<Error> invalid;
};

// One node's Mihomo options; numbers are doubles, repeated keys resolved.
using NodeOptions = tarvel::json::Object;

struct Settings {
  std::vector<Route> Routes;
  std::map<std::string, NodeOptions> Nodes;
  std::vector<Binding> Bindings;
  bool Capture = false;
  std::string Scope;
  std::string Selected;
  bool Single = false;
  SmartSettings Smart;
  std::optional<bool> ExitGuard;
  bool Guarded = false;

  // TUN capture of the whole machine.
  bool FullTun() const;
};

// Decoding by the package's rules. The text forms parse the JSON first; the value forms
// expect a tree read with `readOptions()` so that repeated members keep their order.
Result<Settings> DecodeSettings(std::string_view json);
Result<Settings> DecodeSettings(const Value& value);
Result<SmartSettings> DecodeSmartSettings(std::string_view json);
Result<SmartSettings> DecodeSmartSettings(const Value& value);
// Text is JSON text, never a JSON string value.
inline Result<Settings> DecodeSettings(const std::string& json) { return DecodeSettings(std::string_view(json)); }
inline Result<Settings> DecodeSettings(const char* json) { return DecodeSettings(std::string_view(json)); }
inline Result<SmartSettings> DecodeSmartSettings(const std::string& json) {
  return DecodeSmartSettings(std::string_view(json));
}
inline Result<SmartSettings> DecodeSmartSettings(const char* json) {
  return DecodeSmartSettings(std::string_view(json));
}
Result<Rule> DecodeRule(const Value& value);
Result<Binding> DecodeBinding(const Value& value);

// A rule as JSON, without `category` when it is empty.
Value RuleJSON(const Rule& rule);

// The port 1..65535 that a JSON value stands for, or 0.
int PortNumber(const Value& value);
// A port member: PortNumber, with -1 in place of 0; absent reads as -1 too.
int portValue(const Value* value);
bool truthy(const Value* value);
// Any JSON value as text; absent and null are empty.
std::string text(const Value* value);
// Not empty, at most `limit` code points, no C0 or C1 control characters.
bool Clean(std::string_view text, std::size_t limit);

struct DecodedCategories {
  std::vector<Category> categories;
  std::optional<Error> error;
};
DecodedCategories decodeCategories(const Value* value);

// ---- The JSON reading rules, for every reader of the service's and the probe's input ----

tarvel::json::ReadOptions readOptions();
Result<Value> parseJSON(std::string_view json);

// True when a member name matches a field name without regard to letter case.
bool foldEqual(std::string_view member, std::string_view field);

// A value held without a type: numbers become doubles and repeated keys resolve to the
// later value (at the first key's place).
Value untyped(const Value& value);

// Reads typed fields; remembers the first type error and ignores everything after it.
class Decoder {
 public:
  bool ok() const { return !failure_; }
  const Error& error() const { return *failure_; }

  void typeError(const Value& value, std::string_view where, std::string_view type);

  // Calls visit(index, value) for each member of an object whose name folds to fields[index],
  // in document order, so a later member overwrites an earlier one. Null calls nothing.
  template <typename Visit>
  void fields(const Value& value, std::string_view where, std::string_view type,
              std::initializer_list<std::string_view> names, Visit&& visit) {
    if (!ok() || value.is_null()) return;
    if (!value.is_object()) return typeError(value, where, type);
    for (const auto& member : value.as_object()) {
      std::size_t i = 0;
      for (std::string_view name : names) {
        if (foldEqual(member.key, name)) {
          visit(i, member.value);
          break;
        }
        ++i;
      }
      if (!ok()) return;
    }
  }

  // Null leaves these unchanged.
  void text(const Value& value, std::string& out, std::string_view where);
  void boolean(const Value& value, bool& out, std::string_view where);
  // Null makes these absent.
  void optionalText(const Value& value, std::optional<std::string>& out, std::string_view where);
  void optionalBoolean(const Value& value, std::optional<bool>& out, std::string_view where);
  void textList(const Value& value, std::vector<std::string>& out, std::string_view where);

  // A list read element by element; null empties it.
  template <typename T, typename Element>
  void list(const Value& value, std::vector<T>& out, std::string_view where, Element&& element) {
    if (!ok()) return;
    if (value.is_null()) {
      out.clear();
      return;
    }
    if (!value.is_array()) return typeError(value, where, "list");
    std::vector<T> items;
    items.reserve(value.as_array().size());
    for (const Value& v : value.as_array()) {
      items.emplace_back();
      element(v, items.back());
      if (!ok()) return;
    }
    out = std::move(items);
  }

 private:
  std::optional<Error> failure_;
};

}  // namespace coreconfig
