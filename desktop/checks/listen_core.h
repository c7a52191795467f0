// A temporary core listening on one loopback port, started through a probe helper of its
// own; the core lives exactly as long as the guard that owns the helper.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "common/json/value.h"
#include "desktop/checks/latency_worker.h"
#include "desktop/core/listener_check.h"

namespace tarvel::checks {

class ListenGuard final : public core::ListenCore {
 public:
  explicit ListenGuard(std::unique_ptr<ProbeProcess> probe) : probe_(std::move(probe)) {}
  ~ListenGuard() override;
  ListenGuard(const ListenGuard&) = delete;
  ListenGuard& operator=(const ListenGuard&) = delete;
  std::uint32_t probe_pid() const { return probe_->pid(); }
  ProbeProcess* probe_process() { return probe_.get(); }

 private:
  std::unique_ptr<ProbeProcess> probe_;
};

inline constexpr std::string_view kListenCoreMissing = "缺少当前平台的 Mihomo 内核。";
inline constexpr std::string_view kListenProbeMissing = "缺少测速组件，无法启动临时测试内核。";
inline constexpr std::string_view kListenCoreTimeout = "临时测试内核未能启动，请检查内核或本机端口。";

// Waits up to 15 s for the helper's "ready"; every failure ends the helper first.
std::expected<std::unique_ptr<ListenGuard>, AppError> start_listen_core(const json::Value& config, std::uint16_t port);

}  // namespace tarvel::checks
