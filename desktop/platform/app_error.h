// The desktop application's error value: one of four kinds, each with its text and the
// code word that failure records keep as their reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "common/sys/io_error.h"

namespace tarvel::platform {

enum class AppErrorKind { ActionRefused, Io, InvalidJson, Internal };

class AppError {
 public:
  static AppError action_refused(std::string text);
  static AppError io(sys::IoError error);
  static AppError invalid_json(std::string message, std::uint64_t line, std::uint64_t column);
  static AppError invalid_json(const json::ParseError& error);
  static AppError internal(std::string text);

  AppErrorKind kind() const { return kind_; }
  // The I/O error of an `Io` value; null for the other kinds.
  const sys::IoError* io_error() const { return kind_ == AppErrorKind::Io ? &io_ : nullptr; }
  std::string text() const;

 private:
  AppErrorKind kind_ = AppErrorKind::Internal;
  std::string message_;
  sys::IoError io_;
  std::uint64_t line_ = 0;
  std::uint64_t column_ = 0;
};

// "action_refused", "not_found", "permission_denied", "timeout", "io_error",
// "invalid_json" or "internal_error".
std::string_view error_code(const AppError& error);

}  // namespace tarvel::platform
