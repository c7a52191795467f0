// Starting, stopping and restarting the core: the start sequence with its refusals and
// stage timings, the launch of a child core or of a core inside the TUN service, and the
// stop that takes the engine from any state back to no core.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/sys/process.h"
#include "desktop/settings/app_error.h"

namespace tarvel::core {

using settings::AppError;

class CoreEngine;

// The record of one start's stages: "{name} {ms} ms" or "{name} {ms} ms（{detail}）".
class StageTimer {
 public:
  StageTimer();
  void finish_stage(std::string_view name, std::optional<std::string_view> detail = std::nullopt);
  // Every entry followed by " · ", then "合计 {ms} ms".
  std::string text() const;
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point mark_;
};

struct StartFlags {
  bool service_core = false;
  bool system_guard = false;
  bool tun = false;
  bool manage_system_proxy = true;
};

std::expected<void, AppError> start_core(CoreEngine& engine, const json::Value& settings, bool manage_system_proxy);
std::expected<void, AppError> stop_core(CoreEngine& engine, bool restore_system_proxy);
std::expected<void, AppError> restart_core(CoreEngine& engine);

std::expected<void, AppError> launch_core(CoreEngine& engine, const json::Value& settings, json::Value& config,
                                          const std::filesystem::path& run_folder,
                                          const std::vector<std::uint16_t>& ports, const StartFlags& flags,
                                          StageTimer& timer);

// Moves an old core.log aside as core.prev.log and opens a fresh one for writing (in the
// run folder when the logs folder cannot be used); the engine's tail follows it.
std::expected<sys::PipeEnd, AppError> rotate_core_log(CoreEngine& engine, const std::filesystem::path& run_folder);

// core/mihomo -d <run folder> -f -, without CLASH_CONFIG_STRING, with TARVEL_RULE_CACHE.
sys::Command core_command(const std::filesystem::path& run_folder);
// How the child core runs: its configuration on a pipe, standard output and error into the
// open log files given, no console window (one would end the route when closed), and ended
// by the system with Tarvel.
sys::SpawnOptions child_core_spawn_options(int stdout_file, int stderr_file);

}  // namespace tarvel::core
