// How the previous run of the desktop application ended, learnt at the next start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvel::diagnostics {

struct PreviousRun {
  std::uint32_t pid = 0;
  std::int64_t started_ms = 0;
  std::optional<std::string> executable;  // none: no marker was read
};

// Records one "desktop" exception event and logs the warning; true when the run ended for
// lack of memory. Without the system's event log the cause stays unknown.
bool detect_previous_crash(const PreviousRun& previous, std::int64_t now_ms);

}  // namespace tarvel::diagnostics
