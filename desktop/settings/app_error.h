// The desktop application's error value: a message for the user and a code. It sits in
// the lowest desktop folder so that every other one can return it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "common/sys/io_error.h"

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
  // An I/O failure: its text, and a code from its kind (not_found, permission_denied,
  // timeout, else io_error).
  static AppError io(const sys::IoError& error);
  // The reader's message, with " at line L column C" unless the line is 0.
  static AppError invalid_json(const json::ParseError& error);
  static AppError invalid_json(std::string_view reason, std::uint64_t line, std::uint64_t column);

  friend bool operator==(const AppError&, const AppError&) = default;
};

// A settings document missing a member that the operation cannot do without, in the
// words of the program the settings format comes from: "KeyError: '<key>'".
AppError missing_key_error(std::string_view key);

// The code word that failure records keep as their reason.
inline std::string_view error_code(const AppError& error) { return error_code_text(error.code); }

}  // namespace tarvel::settings
