// Routes, program bindings and the port form several records share.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "common/json/value.h"
#include "desktop/settings/field.h"

namespace tarvel::settings {

// A port exactly as the document gives it: any JSON number (in its own kind) or any
// string. Range checks belong to whoever needs the number.
class Port {
 public:
  using Held = std::variant<Number, std::string>;

  Port() = default;
  Port(Held v) : v_(std::move(v)) {}

  const Number* number() const { return std::get_if<Number>(&v_); }
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  json::Value to_value() const;

  friend bool operator==(const Port&, const Port&) = default;

 private:
  Held v_;
};

// The typed reading of a port: a finite number or a string; anything else is not accepted.
std::optional<Port> port_from_value(const json::Value& v);

template <>
struct Form<Port> {
  static std::optional<Port> read(const json::Value& v, const Duplicates*) { return port_from_value(v); }
  static json::Value write(const Port& p) { return p.to_value(); }
};

struct Route {
  Field<std::string> name;
  Field<std::string> mode;
  Field<Port> port;
  Field<std::string> front;
  Field<std::string> entry;
  Field<std::string> tunnel;
  Field<std::string> exit;
  Field<std::string> expected;
  Field<List<std::string>> chain;
  Field<List<std::string>> pools;
  Field<bool> exit_only;
  Field<std::string> cloud_id;
  json::Object extra;
};

template <>
struct RecordTraits<Route> {
  static constexpr std::string_view expected = "struct Route";
  static constexpr RecordKind kind = RecordKind::plain;
  static constexpr auto members = std::tuple{
      member("name", &Route::name),         member("mode", &Route::mode),
      member("port", &Route::port),         member("front", &Route::front),
      member("entry", &Route::entry),       member("tunnel", &Route::tunnel),
      member("exit", &Route::exit),         member("expected", &Route::expected),
      member("chain", &Route::chain),       member("pools", &Route::pools),
      member("exit_only", &Route::exit_only), member("_cloud_id", &Route::cloud_id),
  };
};

struct Binding {
  Field<std::string> name;
  Field<std::string> kind;
  Field<std::string> process;
  Field<std::string> route;
  json::Object extra;
};

template <>
struct RecordTraits<Binding> {
  static constexpr std::string_view expected = "struct Binding";
  static constexpr RecordKind kind = RecordKind::plain;
  static constexpr auto members = std::tuple{
      member("name", &Binding::name),
      member("kind", &Binding::kind),
      member("process", &Binding::process),
      member("route", &Binding::route),
  };
};

// A `routes` or `bindings` member: a typed list of typed or raw elements, or raw as a whole.
Field<List<Route>> route_list_from_value(const json::Value& v, const Duplicates* dups = nullptr);
Field<List<Binding>> binding_list_from_value(const json::Value& v, const Duplicates* dups = nullptr);

json::Value route_to_value(const Route& route);
json::Value binding_to_value(const Binding& binding);

}  // namespace tarvel::settings
