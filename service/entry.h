// The program's modes: the service itself, and its own installer and maintenance tool
// (register, stop, remove), the version report and the offline self-check.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys/service_manager.h"
#include "service/core.h"
#include "service/error.h"
#include "service/json.h"

namespace service {

inline constexpr std::string_view kDisplayName = "Tarvel TUN Service";
inline constexpr std::string_view kDescription = "Tarvel 本机网络接管与系统熔断服务。";
// The word naming the tool chain, in the version report and the self-check.
inline constexpr std::string_view kRuntime = "gcc";

// {"arch", "os", "protocol", "runtime", "service", "version"}.
Value versionReport();

// "--register", "--stop" or "--remove" for the program at `executable`.
Result<void> manage(std::string_view mode, const std::string& executable);
Result<void> setRecovery(tarvel::sys::ServiceManager& scm, std::string_view service);
// Polls every 150 ms for 30 s.
Result<void> awaitService(tarvel::sys::ServiceManager& scm, std::string_view service, int wanted,
                          std::chrono::milliseconds within = std::chrono::seconds(30));
// Both configurations the service makes pass the core's test, in a temporary folder.
Result<void> selfCheck(const resources& res);

// Chooses the mode from the arguments after the program's name; the exit code to end with,
// or the error to print.
Result<int> run(const std::vector<std::string>& args);

}  // namespace service
