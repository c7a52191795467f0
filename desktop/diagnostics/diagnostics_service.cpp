/*
 * Adapts the namespace's free functions for sending and exporting to the service interface; the
 * object has no state of its own.
 */
#include "desktop/diagnostics/diagnostics_service.h"

#include "desktop/diagnostics/bundle.h"
#include "desktop/diagnostics/diagnostics_upload.h"

namespace tarvel::diagnostics {
namespace {

class MachineDiagnostics final : public DiagnosticsService {
 public:
  std::expected<json::Value, settings::AppError> send_diagnostics(const json::Value& settings,
                                                                  const std::string& note) override {
    // The namespace must be spelled out: the bare name would find this member and call itself
    // without end.
    return diagnostics::send_diagnostics(settings, note);
  }
  std::expected<void, settings::AppError> export_diagnostics(const std::filesystem::path& path,
                                                             const json::Value& settings) override {
    auto written = diagnostics::export_diagnostics(path, settings);
    // Only the error is passed on; whatever value a successful export returns is dropped.
    if (!written) return std::unexpected(written.error());
    return {};
  }
};

}  // namespace

std::shared_ptr<DiagnosticsService> machine_diagnostics_service() { return std::make_shared<MachineDiagnostics>(); }

}  // namespace tarvel::diagnostics
