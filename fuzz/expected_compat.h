// The part of std::expected our code uses, for compilers whose standard library lacks it.
// Only the libFuzzer builds (TARVEL_FUZZ=ON, clang 14 on Debian 12) force-include this;
// the regular build uses the library's own <expected>.
#pragma once

#include <version>

#if !defined(__cpp_lib_expected)

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  template <class G = E>
  constexpr explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
  constexpr const E& error() const& { return e_; }
  constexpr E& error() & { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

// The specialization matches only a bare unexpected<E>, so callers strip const and references
// first.
template <class T>
struct is_tarvel_unexpected : false_type {};
template <class E>
struct is_tarvel_unexpected<unexpected<E>> : true_type {};

// Declared ahead of its definition because the trait below has to name expected<T, E>.
template <class T, class E>
class expected;
template <class T>
struct is_tarvel_expected : false_type {};
template <class T, class E>
struct is_tarvel_expected<expected<T, E>> : true_type {};

// Holds either a T or an E in one variant, and which one is decided by the index alone. Accessors
// go through std::get, so reading the side that is not held throws bad_variant_access instead of
// returning garbage.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() : v_(in_place_index<0>) {}
  // The constraint keeps this constructor away from copies and moves of expected itself, and from
  // unexpected, which must land in the error slot even if T could be built from it. Being
  // implicit, it lets a function simply return a T.
  template <class U = T,
            class = enable_if_t<!is_same_v<remove_cvref_t<U>, expected> &&
                                !is_tarvel_unexpected<remove_cvref_t<U>>::value && is_constructible_v<T, U>>>
  constexpr expected(U&& u) : v_(in_place_index<0>, std::forward<U>(u)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  // u is a named variable and so an lvalue; without std::move the error would be copied, and a
  // move-only E would not compile.
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u.error())) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  // Moves the T out but leaves the index at 0, so has_value() stays true afterwards and the T is
  // in its moved-from state.
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  constexpr T value_or(U&& u) const& {
    // *this is an lvalue here, so the held value is copied and T must be copyable. The fallback is
    // converted to T only when an error is held.
    return has_value() ? **this : static_cast<T>(std::forward<U>(u));
  }

  template <class T2, class E2>
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    // Once both sides agree, the next line reads a slot that both really hold.
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? *x == *y : x.error() == y.error();
  }
  // The constraint leaves comparisons with another expected or an unexpected to the other two
  // overloads. An expected holding 3 equals a plain 3; one holding an error equals no plain value.
  template <class U, class = enable_if_t<!is_tarvel_expected<U>::value && !is_tarvel_unexpected<U>::value>>
  friend constexpr bool operator==(const expected& x, const U& v) {
    return x.has_value() && *x == v;
  }
  template <class G>
  friend constexpr bool operator==(const expected& x, const unexpected<G>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  // Index 0 is the value and index 1 the error. Building and reading by index keeps the two apart
  // even when T and E are the same type, such as two strings.
  variant<T, E> v_;
};

// A variant cannot hold void, so success is stored as the absence of an error.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(std::move(u.error())) {}

  constexpr bool has_value() const { return !e_.has_value(); }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr void value() const {}
  constexpr void operator*() const {}
  // Dereferences the optional without a check, so call it only after has_value() returned false.
  constexpr E& error() & { return *e_; }
  constexpr const E& error() const& { return *e_; }

  template <class E2>
  friend constexpr bool operator==(const expected& x, const expected<void, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    // Two successes are equal with nothing to compare, and the short circuit keeps error() from
    // reading an empty optional.
    return x.has_value() || x.error() == y.error();
  }
  template <class G>
  friend constexpr bool operator==(const expected& x, const unexpected<G>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  optional<E> e_;
};

}  // namespace std

#endif
