/*
 * Implements lookup and editing for Object, and truth and equality for Value. Objects are searched
 * from the front by find, on which set, Value::get and object equality rely, so each of these
 * costs time in proportion to the members scanned.
 */
#include "common/json/value.h"

#include <algorithm>

namespace tarvel::json {

// Goes through set, so a key listed twice keeps its first place and takes the last value.
Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const Member& m : members) set(m.key, m.value);
}

Value* Object::find(std::string_view key) {
  for (Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const Value* Object::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// The returned reference points into the member vector and is lost when that reallocates.
Value& Object::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return push_back(std::move(key), std::move(value));
}

Value& Object::push_back(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

// Later members move down one place, so order is kept but references to them no longer fit.
bool Object::erase(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

const Value* Value::get(std::string_view key) const {
  const Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

Value* Value::get(std::string_view key) {
  Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

bool Value::truthy() const {
  // kind() is the variant's index, so Kind must list its names in the order of the variant's
  // alternatives.
  switch (kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return as_bool();
    case Kind::U64: return as_u64() != 0;
    case Kind::I64: return as_i64() != 0;
    case Kind::Double: return as_double() != 0.0;
    case Kind::String: return !as_string().empty();
    case Kind::Array: return !as_array().empty();
    case Kind::Object: return !as_object().empty();
  }
  return false;
}

bool operator==(const Value& a, const Value& b) {
  // Keeps 1 and 1.0 unequal, and likewise an unsigned and a signed zero.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::U64: return a.as_u64() == b.as_u64();
    case Kind::I64: return a.as_i64() == b.as_i64();
    case Kind::Double: return a.as_double() == b.as_double();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: return a.as_array() == b.as_array();
    case Kind::Object: {
      const Object& x = a.as_object();
      const Object& y = b.as_object();
      // With unique keys, equal sizes and a match for each member of `x` leave no room for extras
      // in `y`.
      if (x.size() != y.size()) return false;
      for (const Member& m : x) {
        const Value* other = y.find(m.key);
        if (other == nullptr || !(*other == m.value)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace tarvel::json
