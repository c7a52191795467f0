/*
 * Starts one fixed service through the file-based service manager, and turns the manager's result
 * into the exit code the helper reports.
 */
#include "desktop/platform/elevated/start_service.h"

#include <cstdio>

#include "common/sys/service_manager.h"

namespace tarvel::platform::elevated {

namespace {

// The machine's service registry; root's own, never one a test names.
constexpr const char* kServicesFolder = "/var/lib/tarvel/services";

}  // namespace

bool accepts_start_service(const std::vector<std::string>& arguments) {
  return arguments.size() == 1 && arguments[0] == "TarvelTunService";
}

std::uint32_t start_service(const std::vector<std::string>& arguments) {
  sys::FileServiceManager manager(kServicesFolder);
  // Indexing is in bounds only because accepts_start_service has already required exactly one
  // argument.
  auto started = manager.start_service(arguments[0]);
  if (!started) {
    // Errors go to stderr, which keeps stdout for the helper's "exit N" line.
    std::fprintf(stderr, "start-service: %s\n", started.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace tarvel::platform::elevated
