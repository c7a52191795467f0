// The service's errors: one Chinese message, and the texts of the errors it wraps so that
// callers can still recognise an inner error after it has been wrapped.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service {

struct Error {
  std::string message;
  std::vector<std::string> wrapped;  // messages of the wrapped errors, innermost last

  // True when this error is, or wraps, an error with this text.
  bool Is(std::string_view text) const {
    if (message == text) return true;
    for (const std::string& w : wrapped) {
      if (w == text) return true;
    }
    return false;
  }
};

template <typename T>
using Result = std::expected<T, Error>;

// A thread the system would not start.
inline constexpr std::string_view kNoThread = "cannot start a thread";

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message), {}}); }

// An error whose message embeds the inner one ("%w").
inline Error wrap(std::string message, const Error& inner) {
  Error e{std::move(message), {}};
  e.wrapped.push_back(inner.message);
  e.wrapped.insert(e.wrapped.end(), inner.wrapped.begin(), inner.wrapped.end());
  return e;
}

}  // namespace service
