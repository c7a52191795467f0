#include "service/host_network.h"

#include <chrono>
#include <thread>

#include "common/sys/process.h"
#include "service/machine_config.h"
#include "service/owned_file.h"

namespace service {

namespace {

using namespace std::chrono_literals;

Error firewallFailed(const std::string& reason) {
  return wrap("无法通过 PowerShell 检查 Windows 防火墙，请检查执行权限和防火墙服务：" + reason, Error{reason, {}});
}

}  // namespace

Result<void> checkFirewall() {
  const std::string probe = readMachineConfig().FirewallProbe;
  if (probe.empty()) return {};
  if (!rootOwnedProgram(probe)) return std::unexpected(firewallFailed("fork/exec " + probe + ": permission denied"));
  tarvel::sys::Command c;
  c.program = probe;
  tarvel::sys::SpawnOptions o;
  o.stdin_mode = o.stdout_mode = o.stderr_mode = tarvel::sys::Stdio::Null;
  o.new_process_group = true;
  o.kill_on_close = true;
  auto child = tarvel::sys::spawn(c, o);
  if (!child) return std::unexpected(firewallFailed(child.error().text()));
  auto deadline = std::chrono::steady_clock::now() + 35s;
  while (true) {
    auto code = child->try_wait();
    if (!code) return std::unexpected(firewallFailed(code.error().text()));
    if (*code) {
      if (**code == 0) return {};
      if (**code == 3) return fail("检测到已有的显式代理保险丝规则，请先解除规则");
      return std::unexpected(firewallFailed("exit status " + std::to_string(**code)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child->kill_group();
      (void)child->wait();
      return fail("检查 Windows 防火墙超时，请稍后重试");
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace service
