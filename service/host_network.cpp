/*
 * Answers three questions about the host: whether another TUN-like adapter is up, which physical
 * adapter has the cheapest IPv4 default route, and what the firewall probe says. For the first
 * two, one function reads the system and another decides from plain lists, so the decision can be
 * tested alone. Both decisions use tunPattern, so a change to it alters what blocks the guard as
 * well as what can be chosen as the default route. The firewall check blocks its caller while the
 * probe runs.
 */
#include "service/host_network.h"

#include <algorithm>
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

// Windows checks its firewall with PowerShell; Linux runs the machine configuration's firewall_probe.
#ifdef _WIN32
constexpr std::string_view kFirewallFailed = "无法通过 PowerShell 检查 Windows 防火墙，请检查执行权限和防火墙服务：";
constexpr std::string_view kFirewallTimedOut = "检查 Windows 防火墙超时，请稍后重试";
#else
constexpr std::string_view kFirewallFailed =
    "无法运行防火墙检查程序，请检查 /etc/tarvel/tun-service.json 中的 firewall_probe 及其执行权限：";
constexpr std::string_view kFirewallTimedOut = "防火墙检查程序超时，请稍后重试";
#endif

Error firewallFailed(const std::string& reason) { return wrap(std::string(kFirewallFailed) + reason, Error{reason, {}}); }

// The check's answer for one probe run (its exit code, or why it could not run): past the
// deadline it timed out; exit 0 passes, 3 means the fuse's rules are in force, and any
// other end is a failed check.
Result<void> firewallCheckError(bool deadlinePassed, const Result<int>& run) {
  // Tested first because a timed-out run also carries an error, which would otherwise be reported
  // as a probe that could not run.
  if (deadlinePassed) return fail(std::string(kFirewallTimedOut));
  if (!run) return std::unexpected(firewallFailed(run.error().message));
  if (*run == 0) return {};
  if (*run == 3) return fail("检测到已有的显式代理保险丝规则，请先解除规则");
  // An exit code of 2, for example, ends up as "exit status 2" behind the fixed text.
  return std::unexpected(firewallFailed("exit status " + std::to_string(*run)));
}

// Compiled on first use and never freed, so no destructor can run at exit while another thread is
// matching. It finds the words anywhere in the text and matches the guard's own device too, so
// callers that accept that device must exempt it by name first.
const tarvel::text::Regex& tunPattern() {
  static const auto* p = new tarvel::text::Regex(
      tarvel::text::Regex::must("wintun|mihomo|clash|wireguard|tarvel(?:guard)?tun", {.case_insensitive = true}));
  return *p;
}

// Bars adapters from the default-route choice only. checkOtherTuns does not use it, so a running
// "tailscale0" is not refused for its name.
const tarvel::text::Regex& virtualPattern() {
  static const auto* p = new tarvel::text::Regex(
      tarvel::text::Regex::must("tunnel|loopback|tap-windows|vpn|tailscale|zerotier|sing-box", {.case_insensitive = true}));
  return *p;
}

// The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
// The casts matter: tolower is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Result<void> checkOtherTuns(const std::vector<tarvel::sys::Adapter>& adapters) {
  for (const auto& a : adapters) {
    // Without this exemption a running guard would block itself, since its name matches the
    // pattern.
    if (!a.up || a.name == "TarvelGuardTun") continue;
    if (tunPattern().contains_match(a.name + " " + a.description)) {
      return fail("已有其他 TUN 网卡运行，请先关闭后再启用系统熔断");
    }
  }
  return {};
}

Result<void> checkOtherTuns() {
  auto adapters = tarvel::sys::list_adapters();
  if (!adapters) return fail(adapters.error().text());
  return checkOtherTuns(*adapters);
}

std::string chooseDefaultRoute(const std::map<std::uint32_t, routeAdapter>& adapters,
                               const std::vector<tarvel::sys::RouteRow>& rows) {
  std::string best;
  std::uint64_t bestCost = 0;
  std::uint32_t bestIndex = 0;
  for (const auto& row : rows) {
    if (row.prefix_length != 0 || row.destination != "0.0.0.0" || row.type == tarvel::sys::kRouteInvalid) continue;
    auto it = adapters.find(row.if_index);
    // A route whose interface is not in the map gets an empty adapter, which is not up and so is
    // skipped below.
    routeAdapter a = it == adapters.end() ? routeAdapter{} : it->second;
    if (!a.up || a.name.empty() || a.ifType == tarvel::sys::kIfTypeTunnel ||
        a.ifType == tarvel::sys::kIfTypeSoftwareLoopback) {
      continue;
    }
    if (equalFold(a.name, "TarvelGuardTun") || equalFold(a.name, "TarvelTun")) continue;
    std::string text = a.name + " " + a.description + " " + a.driver;
    if (tunPattern().contains_match(text) || virtualPattern().contains_match(text)) continue;
    // Widened before adding: in 32 bits, 4294967295 + 1 would wrap to 0 and make the dearest route
    // the cheapest.
    std::uint64_t cost = std::uint64_t{row.metric} + a.metric;
    // Candidates always have a name, so an empty `best` means none was chosen yet. Equal costs go
    // to the lower index, which keeps the answer independent of the order of the rows.
    if (best.empty() || cost < bestCost || (cost == bestCost && row.if_index < bestIndex)) {
      best = a.name;
      bestCost = cost;
      bestIndex = row.if_index;
    }
  }
  return best;
}

std::map<std::string, std::string> adapterDriverNames() {
  std::map<std::string, std::string> names;
  for (const auto& [key, d] : tarvel::sys::adapter_drivers()) names.emplace(key, d.devtype + " " + d.driver);
  return names;
}

Result<std::string> physicalDefaultInterface() {
  auto adapters = tarvel::sys::list_adapters();
  if (!adapters) return fail(adapters.error().text());
  auto drivers = adapterDriverNames();
  std::map<std::uint32_t, routeAdapter> byIndex;
  for (const auto& a : *adapters) {
    std::string key = a.name;
    // The driver map is keyed by lower-case names, so the name is folded before the lookup. An
    // adapter without an entry keeps an empty driver and is judged by its name and description.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string driver;
    if (auto d = drivers.find(key); d != drivers.end()) driver = d->second;
    byIndex[a.if_index] = routeAdapter{a.name, a.description, driver, a.up, a.if_type, a.metric};
  }
  auto rows = tarvel::sys::ipv4_routes();
  if (!rows) return fail(rows.error().text());
  // Empty text is a success here: the tables were read but no route qualified. Callers must tell
  // it apart from an error.
  return chooseDefaultRoute(byIndex, *rows);
}

Result<void> checkFirewall() {
  // Read on each call, so a changed probe setting applies to the next check without a restart.
  const std::string probe = readMachineConfig().FirewallProbe;
  if (probe.empty()) return {};
  // A probe that rootOwnedProgram does not accept is never started and counts as a failed check,
  // not as a missing probe.
  if (!rootOwnedProgram(probe)) return firewallCheckError(false, fail("fork/exec " + probe + ": permission denied"));
  tarvel::sys::Command c;
  c.program = probe;
  tarvel::sys::SpawnOptions o;
  o.stdin_mode = o.stdout_mode = o.stderr_mode = tarvel::sys::Stdio::Null;
  // With a group of its own, the probe can be killed at the deadline together with the children it
  // started.
  o.new_process_group = true;
  o.kill_on_close = true;
  auto child = tarvel::sys::spawn(c, o);
  if (!child) return firewallCheckError(false, fail(child.error().text()));
  auto deadline = std::chrono::steady_clock::now() + 35s;
  while (true) {
    // Two layers: the outer one fails when the wait itself fails, the inner one stays empty while
    // the probe runs.
    auto code = child->try_wait();
    if (!code) return firewallCheckError(false, fail(code.error().text()));
    if (*code) return firewallCheckError(false, **code);
    // Looked at after the exit code, so a probe that ends right at the deadline still counts by
    // its answer. The wait after the kill reaps the child.
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child->kill_group();
      (void)child->wait();
      return firewallCheckError(true, fail("killed at the deadline"));
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace service
