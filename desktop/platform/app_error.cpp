#include "desktop/platform/app_error.h"

#include <fmt/format.h>

#include <utility>

namespace tarvel::platform {

AppError AppError::action_refused(std::string text) {
  AppError e;
  e.kind_ = AppErrorKind::ActionRefused;
  e.message_ = std::move(text);
  return e;
}

AppError AppError::io(sys::IoError error) {
  AppError e;
  e.kind_ = AppErrorKind::Io;
  e.io_ = std::move(error);
  return e;
}

AppError AppError::invalid_json(std::string message, std::uint64_t line, std::uint64_t column) {
  AppError e;
  e.kind_ = AppErrorKind::InvalidJson;
  e.message_ = std::move(message);
  e.line_ = line;
  e.column_ = column;
  return e;
}

AppError AppError::invalid_json(const json::ParseError& error) {
  return invalid_json(error.reason, error.line, error.column);
}

AppError AppError::internal(std::string text) {
  AppError e;
  e.kind_ = AppErrorKind::Internal;
  e.message_ = std::move(text);
  return e;
}

std::string AppError::text() const {
  switch (kind_) {
    case AppErrorKind::Io: return io_.text();
    case AppErrorKind::InvalidJson:
      if (line_ == 0) return message_;
      return fmt::format("{} at line {} column {}", message_, line_, column_);
    case AppErrorKind::ActionRefused:
    case AppErrorKind::Internal: return message_;
  }
  return message_;
}

std::string_view error_code(const AppError& error) {
  switch (error.kind()) {
    case AppErrorKind::ActionRefused: return "action_refused";
    case AppErrorKind::InvalidJson: return "invalid_json";
    case AppErrorKind::Internal: return "internal_error";
    case AppErrorKind::Io:
      switch (error.io_error()->kind()) {
        case sys::IoErrorKind::NotFound: return "not_found";
        case sys::IoErrorKind::PermissionDenied: return "permission_denied";
        case sys::IoErrorKind::TimedOut: return "timeout";
        default: return "io_error";
      }
  }
  return "internal_error";
}

}  // namespace tarvel::platform
