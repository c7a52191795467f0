/*
 * Builds I/O errors from a system number, a message or a bare kind, and turns them into text. The
 * platform's own source supplies the classification and wording of numbers.
 */
#include "common/sys/io_error.h"

#include <fmt/format.h>

#include <utility>

namespace tarvel::sys {

std::string_view io_error_kind_text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::Other: return "other error";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "other error";
}

IoError IoError::os(int code) {
  IoError e;
  e.kind_ = io_error_kind_of(code);
  e.os_code_ = code;
  return e;
}

IoError IoError::with_message(IoErrorKind kind, std::string text) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(text);
  return e;
}

IoError IoError::of_kind(IoErrorKind kind) {
  IoError e;
  e.kind_ = kind;
  return e;
}

std::string IoError::text() const {
  // Tests whether a number is present, not its value, so os(0) also takes this branch.
  if (os_code_) return fmt::format("{} (os error {})", os_error_text(*os_code_), *os_code_);
  if (!message_.empty()) return message_;
  return std::string(io_error_kind_text(kind_));
}

}  // namespace tarvel::sys
