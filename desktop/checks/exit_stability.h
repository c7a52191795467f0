// The exit-stability job: a few sampling rounds over one source's nodes with a pause between
// them, a verdict per node (stable, changed or incomplete) kept in the state document, and at
// the end the verdicts handed to the state's store hook.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/checks/test_states.h"

namespace tarvel::checks {

inline constexpr std::string_view kExitStabilityThread = "tarvel-exit-stability";
inline constexpr std::string_view kRoundInterrupted = "检测中断，请重新检测当前订阅。";
inline constexpr std::string_view kVerdictsNotSaved = "筛选结果未保存，请重新检测。";

// The state document a run starts with: round 1 of `rounds` over `candidates` nodes, active,
// no results yet.
json::Value exit_stability_first_document(const json::Value& source, std::uint64_t rounds, std::size_t candidates);

// The body of the job thread; it clears `active` at its end.
void run_exit_stability(const std::shared_ptr<ExitStabilityJob>& state, const json::Object& candidates,
                        const std::filesystem::path& run_folder);

// One sample of round `round` (from 1) taken into the document; false once a cancel came.
bool sample_node_exit(ExitStabilityJob& state, const json::Object& nodes, std::uint32_t round,
                      const std::string& name, const std::optional<std::string>& sample);

// The quit's stop: under the state lock the stop request (under the control lock) and
// `exiting`, then the pause woken once the locks are released. No job starts after it.
void stop_exit_stability_for_quit(ExitStabilityJob& state);

}  // namespace tarvel::checks
