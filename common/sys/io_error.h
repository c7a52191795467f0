// An I/O failure as the system reports it: a kind, and either the system's error number
// or a message of our own. Shared by all OS-facing code so callers can tell a
// missing file from a time-out without knowing the platform's numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvel::sys {

enum class IoErrorKind { NotFound, PermissionDenied, TimedOut, Interrupted, UnexpectedEof, Other };

// The kind's own text, used when an error carries neither a message nor a number:
// "entity not found", "permission denied", "timed out", ...
std::string_view io_error_kind_text(IoErrorKind kind);

class IoError {
 public:
  // From the system's error number (errno on Linux); the kind follows from the number.
  static IoError os(int code);
  // The calling thread's last system error.
  static IoError last_os_error();
  static IoError with_message(IoErrorKind kind, std::string text);
  static IoError of_kind(IoErrorKind kind);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  // The message; for a system error the system's text and " (os error N)"; else the kind's text.
  std::string text() const;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  std::optional<int> os_code_;
  std::string message_;
};

// The platform's classification and text of one system error number.
IoErrorKind io_error_kind_of(int os_code);
std::string os_error_text(int os_code);

}  // namespace tarvel::sys
