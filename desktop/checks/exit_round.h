// One sampling round of the exit-stability job: every node's public exit found once, first
// with one `exits` command to the probe helper, then node by node through a temporary
// listener core for whatever the probe left open.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "common/sync/channel.h"
#include "desktop/checks/test_states.h"
#include "desktop/settings/app_error.h"

namespace tarvel::checks {

using settings::AppError;

class ProbeProcess;

// One running probe helper, as the round talks to it.
class ProbeSession {
 public:
  virtual ~ProbeSession() = default;
  virtual sync::ReceiveStatus next_event(std::chrono::milliseconds wait, std::optional<json::Value>& event) = 0;
  virtual std::expected<void, AppError> send_command(const json::Value& command) = 0;
  // Ends the process; later calls do nothing.
  virtual void close() = 0;
  virtual std::uint32_t pid() const = 0;
};

// The session over a probe process the desktop started.
std::unique_ptr<ProbeSession> probe_session_of(std::unique_ptr<ProbeProcess> probe);

// The job's road to processes, files and the network. The default holds no state, so the
// round's workers share it.
class ExitStabilityEnv {
 public:
  virtual ~ExitStabilityEnv() = default;
  virtual bool core_present();
  virtual bool probe_present();
  virtual std::expected<std::unique_ptr<ProbeSession>, AppError> spawn_probe();
  virtual std::string probe_interface();
  virtual std::expected<std::string, AppError> node_public_exit(const json::Value& node);
};

std::shared_ptr<ExitStabilityEnv> default_exit_stability_env();

// A regular file that is no symbolic link; any failure to read it counts as absent.
bool regular_file_present(const std::filesystem::path& path);

inline constexpr std::string_view kNoProxyExit = "节点没有代理出口。";
inline constexpr std::string_view kNoPublicIp = "未取得公网 IP。";
inline constexpr std::string_view kExitRoundTimeout = "出口检测超时";

// The node-test environment's steps that measuring one node's exit goes through.
struct ListenExitSteps {
  // The node's one-node test configuration and a free loopback port for its listener.
  std::function<std::expected<std::pair<json::Value, std::uint16_t>, AppError>(const json::Value& node)> build_config;
  // A listener core on the port; it stops when the returned guard is dropped.
  std::function<std::expected<std::shared_ptr<void>, AppError>(const json::Value& config, std::uint16_t port)>
      start_listen;
  std::function<std::expected<std::string, AppError>(std::uint16_t port, const std::string& host, double timeout)>
      public_ip;
};

// The two IPv4 IP-echo hosts in the order they are asked.
std::vector<std::string> ipv4_echo_hosts();

// The node's exit through a listener core: each echo host in turn (5 s each) until one gives
// a public address. A refusal or an unusable answer moves on; any other failure ends it.
std::expected<std::string, AppError> node_public_exit_through(const ListenExitSteps& steps, const json::Value& node,
                                                              const std::vector<std::string>& hosts);

// 17 s per started group of 16 candidates, plus 15 s.
std::chrono::seconds exit_round_deadline(std::size_t candidates);

using SampleCallback = std::function<bool(const std::string& name, const std::optional<std::string>& sample)>;

// Samples every node once and reports each on this thread at most once. True when the round
// ran to its end, false when `on_sample` asked to stop; an error when the probe could not be
// started or its proxy list not built for a reason other than I/O.
std::expected<bool, AppError> run_exit_stability_round(ExitStabilityJob& job, const json::Object& nodes,
                                                       const std::filesystem::path& work_dir,
                                                       const SampleCallback& on_sample);

}  // namespace tarvel::checks
