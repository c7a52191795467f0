#include "desktop/settings/app_error.h"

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
  return "internal_error";
}

}  // namespace tarvel::settings
