// Settings records over the ordered JSON value. Every known member of a record is a
// Field (absent, typed or raw); members the record does not name are kept in `extra`.
// A record type describes itself once, in a RecordTraits table of (name, member) pairs,
// and the generic reader and writer below serve every record from that table, so a
// document written by another version, or by hand, comes back with nothing lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/json/reader.h"
#include "common/json/value.h"

namespace tarvel::settings {

// The JSON reading errors of the records: an invalid type or a duplicated member.
struct ReadError {
  std::string message;
};

// "invalid type: <kind found>, expected <what>".
ReadError invalid_type(const json::Value& found, std::string_view expected);
// "duplicate field `<name>`".
ReadError duplicate_field(std::string_view name);
// " at line N column M" for a byte offset into a text: the line's bytes up to the offset.
std::string text_position(std::string_view text, std::size_t offset);

// Where a JSON text named a key twice, by object. The reader already keeps such a key
// once, at its first place with its last value; records that refuse a repeated member
// look here, because the merged value alone no longer shows it.
class DuplicateIndex {
 public:
  struct Node {
    std::vector<std::string> keys;
    std::vector<std::size_t> offsets;  // of the first repeat of each key, beside `keys`
    std::map<json::PathStep, Node> children;

    const Node* child(const json::PathStep& step) const;
    bool has(std::string_view key) const;
    std::size_t offset_of(std::string_view key) const;
  };

  explicit DuplicateIndex(const std::vector<json::DuplicateKey>& duplicates);
  // Null when the text had no repeated key at all.
  const Node* root() const { return empty_ ? nullptr : &root_; }

 private:
  Node root_;
  bool empty_ = true;
};

using Duplicates = DuplicateIndex::Node;

inline const Duplicates* child_of(const Duplicates* node, const json::PathStep& step) {
  return node == nullptr ? nullptr : node->child(step);
}

// The value of one known member: absent, typed, or raw (the JSON value as read).
template <class T>
class Field {
 public:
  Field() = default;
  static Field typed(T value) {
    Field f;
    f.v_.template emplace<1>(std::move(value));
    return f;
  }
  static Field raw(json::Value value) {
    Field f;
    f.v_.template emplace<2>(std::move(value));
    return f;
  }

  bool is_absent() const { return v_.index() == 0; }
  bool is_typed() const { return v_.index() == 1; }
  bool is_raw() const { return v_.index() == 2; }

  const T* get() const { return std::get_if<1>(&v_); }
  T* get() { return std::get_if<1>(&v_); }
  const json::Value* raw_value() const { return std::get_if<2>(&v_); }

  void set(T value) { v_.template emplace<1>(std::move(value)); }
  void set_raw(json::Value value) { v_.template emplace<2>(std::move(value)); }
  void reset() { v_.template emplace<0>(); }

  friend bool operator==(const Field&, const Field&) = default;

 private:
  std::variant<std::monostate, T, json::Value> v_;
};

// One element of a list, or the value of one map entry: typed or raw, never absent.
template <class T>
class Element {
 public:
  Element(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  static Element raw(json::Value value) { return Element(std::in_place_index<1>, std::move(value)); }

  bool is_typed() const { return v_.index() == 0; }
  bool is_raw() const { return v_.index() == 1; }
  const T* get() const { return std::get_if<0>(&v_); }
  T* get() { return std::get_if<0>(&v_); }
  const json::Value* raw_value() const { return std::get_if<1>(&v_); }

  friend bool operator==(const Element&, const Element&) = default;

 private:
  template <std::size_t I>
  Element(std::in_place_index_t<I> i, json::Value value) : v_(i, std::move(value)) {}

  std::variant<T, json::Value> v_;
};

template <class T>
using List = std::vector<Element<T>>;

// An object whose member names are data (`nodes`, `client_launch_modes`): each entry
// keeps its name and its place.
template <class T>
struct MapEntry {
  std::string name;
  Element<T> value;

  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

template <class T>
using Map = std::vector<MapEntry<T>>;

// Any JSON number, in the kind it was read as.
class Number {
 public:
  using Held = std::variant<std::uint64_t, std::int64_t, double>;

  Number() = default;
  Number(Held v) : v_(v) {}
  static std::optional<Number> from_value(const json::Value& v);
  // A fraction that is not finite has no JSON form; it is written as null.
  json::Value to_value() const;

  const Held& held() const { return v_; }
  friend bool operator==(const Number&, const Number&) = default;

 private:
  Held v_ = std::uint64_t{0};
};

// Typed readings and JSON forms. Form<T>::read gives nothing when the value is not
// accepted; the caller then keeps the value raw.
template <class T>
struct Form;

template <>
struct Form<bool> {
  static std::optional<bool> read(const json::Value& v, const Duplicates*) {
    if (!v.is_bool()) return std::nullopt;
    return v.as_bool();
  }
  static json::Value write(bool b) { return json::Value(b); }
};

template <>
struct Form<std::string> {
  static std::optional<std::string> read(const json::Value& v, const Duplicates*) {
    if (const std::string* s = v.if_string()) return *s;
    return std::nullopt;
  }
  static json::Value write(const std::string& s) { return json::Value(s); }
};

// Signed 64-bit integers; a float is never one, even without a fraction.
template <>
struct Form<std::int64_t> {
  static std::optional<std::int64_t> read(const json::Value& v, const Duplicates*);
  static json::Value write(std::int64_t i) { return json::Value(static_cast<long long>(i)); }
};

// Unsigned 64-bit integers: 0 to 2^64 - 1.
template <>
struct Form<std::uint64_t> {
  static std::optional<std::uint64_t> read(const json::Value& v, const Duplicates*) {
    if (!v.is_u64()) return std::nullopt;
    return v.as_u64();
  }
  static json::Value write(std::uint64_t u) { return json::Value::u64(u); }
};

template <>
struct Form<Number> {
  static std::optional<Number> read(const json::Value& v, const Duplicates*) { return Number::from_value(v); }
  static json::Value write(const Number& n) { return n.to_value(); }
};

template <class T>
struct Form<List<T>> {
  static std::optional<List<T>> read(const json::Value& v, const Duplicates* dups);
  static json::Value write(const List<T>& list);
};

template <class T>
struct Form<Map<T>> {
  static std::optional<Map<T>> read(const json::Value& v, const Duplicates* dups);
  static json::Value write(const Map<T>& map);
};

template <class T>
Element<T> read_element(const json::Value& v, const Duplicates* dups) {
  if (auto typed = Form<T>::read(v, dups)) return Element<T>(std::move(*typed));
  return Element<T>::raw(v);
}

template <class T>
json::Value write_element(const Element<T>& e) {
  if (const T* t = e.get()) return Form<T>::write(*t);
  return *e.raw_value();
}

template <class T>
Field<T> read_field(const json::Value& v, const Duplicates* dups) {
  if (auto typed = Form<T>::read(v, dups)) return Field<T>::typed(std::move(*typed));
  return Field<T>::raw(v);
}

template <class T>
std::optional<List<T>> Form<List<T>>::read(const json::Value& v, const Duplicates* dups) {
  const json::Array* items = v.if_array();
  if (items == nullptr) return std::nullopt;
  List<T> list;
  list.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    list.push_back(read_element<T>((*items)[i], child_of(dups, json::PathStep(i))));
  }
  return list;
}

template <class T>
json::Value Form<List<T>>::write(const List<T>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const Element<T>& e : list) out.push_back(write_element(e));
  return json::Value(std::move(out));
}

template <class T>
std::optional<Map<T>> Form<Map<T>>::read(const json::Value& v, const Duplicates* dups) {
  const json::Object* obj = v.if_object();
  if (obj == nullptr) return std::nullopt;
  Map<T> map;
  map.reserve(obj->size());
  for (const json::Member& m : *obj) {
    map.push_back(MapEntry<T>{m.key, read_element<T>(m.value, child_of(dups, json::PathStep(m.key)))});
  }
  return map;
}

template <class T>
json::Value Form<Map<T>>::write(const Map<T>& map) {
  json::Object out;
  out.reserve(map.size());
  for (const MapEntry<T>& e : map) out.push_back(e.name, write_element(e.value));
  return json::Value(std::move(out));
}

// ---- Records -------------------------------------------------------------------------

// One row of a record's table: the member's JSON name and where it lives in the record.
template <class R, class T>
struct MemberDesc {
  std::string_view name;
  Field<T> R::*field;
};

template <class R, class T>
constexpr MemberDesc<R, T> member(std::string_view name, Field<T> R::*field) {
  return {name, field};
}

enum class RecordKind : std::uint8_t {
  plain,    // known members in table order, then extra; a repeated known member refuses the record
  lenient,  // as plain, but a repeated member counts once with its last value
  ordered,  // as lenient, and written back in the member order of its source
};

// Specialised by every record type:
//   static constexpr std::string_view expected;  // "struct Route"
//   static constexpr RecordKind kind;
//   static constexpr auto members = std::tuple{member("name", &Route::name), ...};
// The record type itself holds `json::Object extra` and, when ordered, `MemberOrder member_order`.
template <class R>
struct RecordTraits;

template <class R>
concept SettingsRecord = requires { RecordTraits<R>::members; };

// Names of the members of an ordered record's source object, each once, in order.
using MemberOrder = std::vector<std::string>;

// A record written back in the member order of its source object, which it keeps.
template <class R>
concept OrderedRecord = SettingsRecord<R> && RecordTraits<R>::kind == RecordKind::ordered;

// Lays out an ordered record's plain form by its source order: first the members named
// in `order` that the plain form has, then the rest in plain-form order.
json::Object apply_member_order(json::Object plain, const MemberOrder& order);

template <SettingsRecord R>
constexpr bool is_known_member(std::string_view name) {
  return std::apply([&](const auto&... d) { return ((d.name == name) || ...); }, RecordTraits<R>::members);
}

template <class R, class T>
Field<T> read_field_of(const MemberDesc<R, T>&, const json::Value& v, const Duplicates* dups) {
  return read_field<T>(v, dups);
}

template <SettingsRecord R>
std::expected<R, ReadError> read_record(const json::Value& v, const Duplicates* dups) {
  using Traits = RecordTraits<R>;
  const json::Object* obj = v.if_object();
  if (obj == nullptr) return std::unexpected(invalid_type(v, Traits::expected));
  if constexpr (Traits::kind == RecordKind::plain) {
    if (dups != nullptr) {
      for (const std::string& key : dups->keys) {
        if (is_known_member<R>(key)) return std::unexpected(duplicate_field(key));
      }
    }
  }
  R record;
  if constexpr (OrderedRecord<R>) {
    record.member_order.reserve(obj->size());
    for (const json::Member& m : *obj) record.member_order.push_back(m.key);
  }
  for (const json::Member& m : *obj) {
    const Duplicates* inner = child_of(dups, json::PathStep(m.key));
    bool known = std::apply(
        [&](const auto&... d) {
          return ((d.name == m.key ? (record.*d.field = read_field_of(d, m.value, inner), true) : false) || ...);
        },
        Traits::members);
    if (!known) record.extra.push_back(m.key, m.value);
  }
  return record;
}

template <class T>
void write_field(json::Object& out, std::string_view name, const Field<T>& f) {
  if (const T* t = f.get()) {
    out.push_back(std::string(name), Form<T>::write(*t));
  } else if (const json::Value* raw = f.raw_value()) {
    out.push_back(std::string(name), *raw);
  }
}

// The plain form: known members in table order, then extra.
template <SettingsRecord R>
json::Object write_plain(const R& record) {
  json::Object out;
  out.reserve(std::tuple_size_v<decltype(RecordTraits<R>::members)> + record.extra.size());
  std::apply([&](const auto&... d) { (write_field(out, d.name, record.*d.field), ...); }, RecordTraits<R>::members);
  for (const json::Member& m : record.extra) out.push_back(m.key, m.value);
  return out;
}

template <SettingsRecord R>
json::Object write_record(const R& record) {
  if constexpr (OrderedRecord<R>) {
    return apply_member_order(write_plain(record), record.member_order);
  } else {
    return write_plain(record);
  }
}

template <SettingsRecord R>
struct Form<R> {
  static std::optional<R> read(const json::Value& v, const Duplicates* dups) {
    auto r = read_record<R>(v, dups);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  static json::Value write(const R& r) { return json::Value(write_record(r)); }
};

// A list of records by itself: an array, or the invalid-type error naming "a sequence".
template <class T>
std::expected<List<T>, ReadError> read_list(const json::Value& v, const Duplicates* dups) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  return *Form<List<T>>::read(v, dups);
}

}  // namespace tarvel::settings
