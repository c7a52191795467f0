/*
 * Turns failures from the system and JSON layers into AppError values, and error codes into fixed
 * words. The text of the original failure is kept, with a position added for JSON where there is
 * one.
 */
#include "desktop/settings/app_error.h"

#include <fmt/format.h>

namespace tarvel::settings {

std::string_view error_code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::timeout: return "timeout";
    case ErrorCode::action_refused: return "action_refused";
    case ErrorCode::io_error: return "io_error";
    case ErrorCode::permission_denied: return "permission_denied";
    case ErrorCode::not_found: return "not_found";
    case ErrorCode::invalid_json: return "invalid_json";
    case ErrorCode::internal_error: return "internal_error";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "internal_error";
}

AppError AppError::io(const sys::IoError& error) {
  // Stays in place for kinds without a code of their own, such as UnexpectedEof.
  ErrorCode code = ErrorCode::io_error;
  switch (error.kind()) {
    case sys::IoErrorKind::NotFound: code = ErrorCode::not_found; break;
    case sys::IoErrorKind::PermissionDenied: code = ErrorCode::permission_denied; break;
    case sys::IoErrorKind::TimedOut: code = ErrorCode::timeout; break;
    default: break;
  }
  return {code, error.text()};
}

AppError AppError::invalid_json(const json::ParseError& error) {
  return invalid_json(error.reason, error.line, error.column);
}

AppError AppError::invalid_json(std::string_view reason, std::uint64_t line, std::uint64_t column) {
  if (line == 0) return {ErrorCode::invalid_json, std::string(reason)};
  return {ErrorCode::invalid_json, fmt::format("{} at line {} column {}", reason, line, column)};
}

AppError missing_key_error(std::string_view key) {
  std::string message = "KeyError: '";
  message.append(key);
  message.push_back('\'');
  return AppError::internal(std::move(message));
}

}  // namespace tarvel::settings
