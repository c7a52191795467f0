// The diagnostics bundle as the page asks for it: sent to support with a note, or saved
// to a file the user chose.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::diagnostics {

class DiagnosticsService {
 public:
  virtual ~DiagnosticsService() = default;
  // {"reference_code": ...} once the bundle and the note were posted.
  virtual std::expected<json::Value, settings::AppError> send_diagnostics(const json::Value& settings,
                                                                          const std::string& note) = 0;
  virtual std::expected<void, settings::AppError> export_diagnostics(const std::filesystem::path& path,
                                                                     const json::Value& settings) = 0;
};

// The bundle built from this machine and sent to the support service of the build.
std::shared_ptr<DiagnosticsService> machine_diagnostics_service();

}  // namespace tarvel::diagnostics
