// The desktop application's error value: a message for the user and a code. It sits in
// the lowest desktop folder so that every other one can return it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel::settings {

enum class ErrorCode : std::uint8_t {
  timeout, action_refused, io_error, permission_denied, not_found, invalid_json, internal_error,
};

std::string_view error_code_text(ErrorCode code);

struct AppError {
  ErrorCode code = ErrorCode::internal_error;
  std::string message;

  static AppError refused(std::string message) { return {ErrorCode::action_refused, std::move(message)}; }
  static AppError internal(std::string message) { return {ErrorCode::internal_error, std::move(message)}; }

  friend bool operator==(const AppError&, const AppError&) = default;
};

}  // namespace tarvel::settings
