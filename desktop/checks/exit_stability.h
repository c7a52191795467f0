// The body of the exit-stability worker thread: given the state, the candidate nodes
// (node name -> node record) and the run folder, it samples each node's exit over the
// state's rounds, keeps the document and revision up to date and clears `active` at its end.
#pragma once

#include <filesystem>
#include <memory>

#include "common/json/value.h"
#include "desktop/checks/test_states.h"

namespace tarvel::checks {

inline constexpr std::string_view kExitStabilityThread = "tarvel-exit-stability";

// Until the sampling rounds exist this ends the job at once with an internal error.
void run_exit_stability(const std::shared_ptr<ExitStabilityState>& state, const json::Object& candidates,
                        const std::filesystem::path& run_folder);

}  // namespace tarvel::checks
