#include "service/host_network.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <thread>

#include "common/sys/process.h"
#include "common/text/regex.h"
#include "service/machine_config.h"
#include "service/owned_file.h"

namespace service {

namespace {

using namespace std::chrono_literals;

Error firewallFailed(const std::string& reason) {
  return wrap("无法通过 PowerShell 检查 Windows 防火墙，请检查执行权限和防火墙服务：" + reason, Error{reason, {}});
}

const tarvel::text::Regex& tunPattern() {
  static const auto* p = new tarvel::text::Regex(
      tarvel::text::Regex::must("wintun|mihomo|clash|wireguard|tarvel(?:guard)?tun", {.case_insensitive = true}));
  return *p;
}

const tarvel::text::Regex& virtualPattern() {
  static const auto* p = new tarvel::text::Regex(
      tarvel::text::Regex::must("tunnel|loopback|tap-windows|vpn|tailscale|zerotier|sing-box", {.case_insensitive = true}));
  return *p;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Result<void> checkOtherTuns(const std::vector<tarvel::sys::NetInterface>& adapters) {
  for (const auto& a : adapters) {
    if (!a.up || a.name == "TarvelGuardTun") continue;
    if (tunPattern().contains_match(a.name + " " + a.description)) {
      return fail("已有其他 TUN 网卡运行，请先关闭后再启用系统熔断");
    }
  }
  return {};
}

Result<void> checkOtherTuns() {
  auto adapters = tarvel::sys::list_net_interfaces();
  if (!adapters) return fail(adapters.error().text());
  return checkOtherTuns(*adapters);
}

std::string chooseDefaultRoute(const std::map<std::uint32_t, routeAdapter>& adapters, const std::vector<routeRow>& rows) {
  std::string best;
  std::uint64_t bestCost = 0;
  std::uint32_t bestIndex = 0;
  for (const auto& row : rows) {
    if (row.prefixLength != 0 || row.destination != 0 || row.type == 2) continue;
    auto it = adapters.find(row.ifIndex);
    routeAdapter a = it == adapters.end() ? routeAdapter{} : it->second;
    if (!a.up || a.name.empty() || a.ifType == tarvel::sys::kInterfaceTypeTunnel ||
        a.ifType == tarvel::sys::kInterfaceTypeLoopback) {
      continue;
    }
    if (equalFold(a.name, "TarvelGuardTun") || equalFold(a.name, "TarvelTun")) continue;
    std::string text = a.name + " " + a.description + " " + a.driver;
    if (tunPattern().contains_match(text) || virtualPattern().contains_match(text)) continue;
    std::uint64_t cost = std::uint64_t{row.metric} + a.metric;
    if (best.empty() || cost < bestCost || (cost == bestCost && row.ifIndex < bestIndex)) {
      best = a.name;
      bestCost = cost;
      bestIndex = row.ifIndex;
    }
  }
  return best;
}

Result<std::string> physicalDefaultInterface() {
  auto adapters = tarvel::sys::list_net_interfaces();
  if (!adapters) return fail(adapters.error().text());
  std::map<std::uint32_t, routeAdapter> byIndex;
  std::map<std::string, std::uint32_t> indexOf;
  for (const auto& a : *adapters) {
    // The driver text joins the device type and the driver's name, as the registry's
    // description and component id are joined.
    byIndex[a.index] = routeAdapter{a.name, a.description, a.devtype + " " + a.driver, a.up, a.interface_type, 0};
    indexOf[a.name] = a.index;
  }
  auto routes = tarvel::sys::read_ipv4_routes();
  if (!routes) return fail(routes.error().text());
  std::vector<routeRow> rows;
  for (const auto& r : *routes) {
    auto it = indexOf.find(r.interface_name);
    rows.push_back(routeRow{it == indexOf.end() ? 0 : it->second, r.destination, std::popcount(r.mask), r.metric, r.type});
  }
  return chooseDefaultRoute(byIndex, rows);
}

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
