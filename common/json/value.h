// The application's JSON value: null, bool, three number kinds, string, array and an
// object that keeps its members in insertion order. Number kinds survive reading and
// writing (1 and 1.0 stay apart), which no off-the-shelf library guarantees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvel::json {

class Value;
struct Member;

enum class Kind : std::uint8_t { Null, Bool, U64, I64, Double, String, Array, Object };

using Array = std::vector<Value>;

// Members in insertion order with unique keys. Lookup is a linear scan: objects of the
// settings are small, and the reader keeps its own index while it builds large ones.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object();
  Object(std::initializer_list<Member> members);
  // Declared here and defaulted below, once Member is complete: some compilers look into
  // them while Value's own members are still being declared.
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  std::size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  Member& operator[](std::size_t i);
  const Member& operator[](std::size_t i) const;

  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value in place when the key exists, else appends.
  Value& set(std::string key, Value value);
  // Appends without looking for the key; the caller knows it is new.
  Value& push_back(std::string key, Value value);
  bool erase(std::string_view key);
  void reserve(std::size_t n);
  void clear();

  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) { set_signed(i); }
  Value(long i) { set_signed(i); }
  Value(long long i) { set_signed(i); }
  Value(unsigned u) : v_(std::uint64_t{u}) {}
  Value(unsigned long u) : v_(std::uint64_t{u}) {}
  Value(unsigned long long u) : v_(std::uint64_t{u}) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // Exact kinds, for the reader and for tests that need a particular kind.
  static Value u64(std::uint64_t u) { Value v; v.v_ = u; return v; }
  static Value i64(std::int64_t i) { Value v; v.v_ = i; return v; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_u64() const { return kind() == Kind::U64; }
  bool is_i64() const { return kind() == Kind::I64; }
  bool is_double() const { return kind() == Kind::Double; }
  bool is_integer() const { return is_u64() || is_i64(); }
  bool is_number() const { return is_integer() || is_double(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Unchecked accessors: the caller has tested the kind.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Turn this value into an empty one of the kind and return it, for builders.
  std::string& make_string() { return v_.emplace<std::string>(); }
  Array& make_array() { return v_.emplace<Array>(); }
  Object& make_object() { return v_.emplace<Object>(); }

  // Checked accessors: null when the kind differs.
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Object member lookup; null when this is not an object or the key is missing.
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key);

  // Python's truth: null, false, zero, and empty string, array or object are false.
  bool truthy() const;

  // Numbers compare by kind and value, arrays in order, objects regardless of member order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  template <typename T>
  void set_signed(T i) {
    if (i < 0) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
};

// Defined here because they need Member complete.
inline Object::Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline void Object::clear() { members_.clear(); }
inline Member& Object::operator[](std::size_t i) { return members_[i]; }
inline const Member& Object::operator[](std::size_t i) const { return members_[i]; }

// Truth of an optional member: absent counts as false.
inline bool truthy(const Value* v) { return v != nullptr && v->truthy(); }

}  // namespace tarvel::json
