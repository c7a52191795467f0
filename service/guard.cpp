#include "service/guard.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/sys/clock.h"
#include "common/sys/files.h"
#include "common/sys/adapters.h"
#include "service/host_network.h"
#include "service/version.h"

namespace service {

namespace {

using namespace std::chrono_literals;
using tarvel::json::Object;

constexpr std::size_t kPolicyLimit = 16 * 1024 * 1024;

// At most 16 MiB of a file: a damaged policy file must not fill memory.
std::expected<std::string, tarvel::sys::IoError> readLimited(const std::string& path) {
  return tarvel::sys::read_file_limited(path, kPolicyLimit);
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

portSet upstreamPorts(const liveRoutes& routes) {
  portSet ports;
  for (const auto& [name, up] : routes.Routes) ports.insert(up.Port);
  if (routes.Fallback) ports.insert(routes.Fallback->Port);
  return ports;
}

std::string withController(Object config, int port, const std::string& secret) {
  config.set("external-controller", fmt::format("127.0.0.1:{}", port));
  config.set("secret", secret);
  return renderConfig(config);
}

}  // namespace

bool interfaceUp(std::string_view name) {
  auto list = tarvel::sys::list_adapters();
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [&](const auto& n) { return n.name == name && n.up; });
}

std::string durationText(std::chrono::nanoseconds d) {
  auto ms = std::chrono::round<std::chrono::milliseconds>(d).count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string out;
  if (ms >= 60000) {
    out = fmt::format("{}m", ms / 60000);
    ms %= 60000;
  }
  std::string seconds = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (seconds.back() == '0') seconds.pop_back();
  if (seconds.back() == '.') seconds.pop_back();
  return out + seconds + "s";
}

Error guardStartupError(const std::string& dir, bool controllerReady, bool coreRunning) {
  // A log that cannot be read holds no known cause: the general text below answers.
  const std::string tail = tarvel::sys::read_file_tail(dir + "/guard.log", 16384).value_or(std::string());
  const std::string banner = "---- Tarvel guard 启动";
  if (auto at = tail.rfind(banner); at != std::string::npos) {
    std::string text = lower(tail.substr(at));
    auto has = [&](const char* w) { return text.find(w) != std::string::npos; };
#ifdef _WIN32
    if (has("access is denied") || has("access denied")) return Error{"Windows 拒绝创建或配置熔断网卡，请检查 TUN 服务权限和驱动", {}};
    if (has("wintun") && has("failed")) return Error{"Windows 无法初始化 Wintun 驱动，请检查驱动状态或修复 TUN 服务", {}};
#else
    // The kernel's TUN device has no driver of its own to fail.
    if (has("access is denied") || has("access denied")) return Error{"系统拒绝创建或配置熔断网卡，请检查 TUN 服务权限和 /dev/net/tun", {}};
#endif
    if (has("address already in use") || has("only one usage")) return Error{"熔断服务监听端口被占用，请重新开启系统熔断", {}};
    if (has("no default interface") || has("cannot find default interface")) {
#ifdef _WIN32
      return Error{"熔断网卡无法使用默认网络接口，请检查 Windows 默认网关", {}};
#else
      return Error{"熔断网卡无法使用默认网络接口，请检查系统的默认路由", {}};
#endif
    }
  }
#ifdef _WIN32
  if (coreRunning && controllerReady) return Error{"熔断内核已启动，等待 Windows 启用熔断网卡超时，请检查 TUN 驱动", {}};
#else
  if (coreRunning && controllerReady) return Error{"熔断内核已启动，等待熔断网卡（TUN 设备）启用超时，请检查 TUN 设备", {}};
#endif
  if (coreRunning) return Error{"等待熔断内核控制器启动超时，请查看服务的 guard.log", {}};
  return Error{"熔断内核在网卡就绪前退出，请查看服务的 guard.log", {}};
}

guard::guard(resources r) : res(std::move(r)), dir(res.root + "/guard") {}

bool guard::coreActive() { return running(proc) && (deviceUp ? deviceUp() : interfaceUp(kGuardDevice)); }

void guard::publish() {
  std::lock_guard l(statusMu_);
  published_.spec = spec;
  published_.rejected = rejected;
  published_.failure = failure;
  published_.kernelError = kernelError;
  published_.kernelCount = kernelCount;
  published_.proc = proc;
  published_.ep = ep;
  published_.chains = chains;
  if (!started.empty()) {
    published_.started = std::move(started);
    started.clear();
  }
  published_.startedAt = startedAt;
}

guardPublished guard::published() {
  std::lock_guard l(statusMu_);
  return published_;
}

std::pair<phaseList, std::int64_t> guard::takeStarted() {
  std::lock_guard l(statusMu_);
  phaseList taken = std::move(published_.started);
  published_.started.clear();
  return {std::move(taken), published_.startedAt};
}

Value guard::state() {
  guardPublished p = published();
  bool active = running(p.proc) && (deviceUp ? deviceUp() : interfaceUp(kGuardDevice));
  Object o;
  o.push_back("active", active);
  o.push_back("error", p.kernelError.empty() ? p.failure : p.kernelError);
  o.push_back("guard_switch", true);
  o.push_back("installed", p.spec.has_value() || p.rejected);
  o.push_back("mail_verdict", true);
  o.push_back("rules", p.spec ? policyJSON(*p.spec) : Value());
  o.push_back("service_version", std::string(kServiceVersion));
  o.push_back("wfp", hasKernel.load());
  o.push_back("wfp_apps", p.kernelCount);
  o.push_back("wfp_error", p.kernelError);
  return Value(std::move(o));
}

Result<void> guard::syncKernel(const std::optional<policy>& p, bool guardActive) {
  if (!kernel) return {};
  auto count = kernel->sync(p, guardActive);
  if (!count) {
    kernelError = "应用内核保护更新失败：" + count.error().message;
    return fail(kernelError);
  }
  kernelCount = *count;
  kernelError.clear();
  return {};
}

void guard::accepted() {
  ::rename((dir + "/policy.invalid.json").c_str(), (dir + "/policy.rejected.json").c_str());
  rejected = false;
}

Result<void> guard::apply(const policy& p, const liveRoutes& routes, bool dropConnections) {
  auto made = guardConfig(p, res.core, routes, *res.domains);
  if (!made) return std::unexpected(made.error());
  const bool wasRunning = running(proc);
  std::optional<startPhases> phases;
  struct finish {
    guard& g;
    std::optional<startPhases>& phases;
    ~finish() {
      if (!phases) return;
      g.started = std::move(phases->steps);
      g.startedAt = nowMs();
    }
  } done{*this, phases};
  if (!wasRunning) {
    phases.emplace();
    if (auto ok = checkOtherTuns(); !ok) return ok;
    phases->mark("检查其他 TUN");
    if (auto ok = validate(res, dir, "guard", withController(made->config, 10000, "probe-verify")); !ok) return ok;
    phases->mark("配置校验");
  }
  if (auto ports = upstreamPorts(routes); !ports.empty()) {
    if (auto owned = verifyPorts(owner, ports); !owned) return owned;
  }
  if (!wasRunning) {
    auto e = newEndpoint();
    if (!e) return std::unexpected(e.error());
    ep = *e;
  }
  const std::string text = withController(made->config, ep.port, ep.secret);
  if (wasRunning) {
    if (auto ok = ep.reload(text); !ok) return ok;
    if (dropConnections) {
      if (auto ok = ep.checked("DELETE", "/connections"); !ok) return ok;
    }
  } else {
    auto launched = launch(res, dir, "guard", text, true);
    if (!launched) return std::unexpected(launched.error());
    proc = *launched;
    ep.owner = proc;
    phases->mark("启动进程");
    auto begun = std::chrono::steady_clock::now();
    std::optional<std::chrono::nanoseconds> controllerAt;
    std::optional<std::chrono::nanoseconds> deviceAt;
    // Whether the controller's latest answer, not any earlier one, was 200.
    bool controllerAnswering = false;
    auto since = [&] { return std::chrono::nanoseconds(std::chrono::steady_clock::now() - begun); };
    Result<void> outcome;
    while (true) {
      if (!running(proc) || since() >= 60s) {
        bool stillRunning = running(proc);
        proc->stop();
        proc.reset();
        outcome = std::unexpected(guardStartupError(dir, controllerAnswering, stillRunning));
        break;
      }
      auto version = ep.request("GET", "/version", std::nullopt, 300ms);
      if (!version && version.error().Is(kOwnershipError)) {
        proc->stop();
        proc.reset();
        outcome = std::unexpected(version.error());
        break;
      }
      controllerAnswering = version && version->status == 200;
      if (controllerAnswering && !controllerAt) controllerAt = since();
      if (!deviceAt && (deviceUp ? deviceUp() : interfaceUp(kGuardDevice))) deviceAt = since();
      if (controllerAt && deviceAt) break;
      std::this_thread::sleep_for(100ms);
    }
    phases->mark("等待控制器和网卡");
    struct stat st{};
    if (::stat((dir + "/guard.log").c_str(), &st) == 0) {
      std::string line = fmt::format("熔断启动等待 {}，控制器首次就绪 {}，网卡首次就绪 {}（0 表示未就绪）\n", durationText(since()),
                                     durationText(controllerAt.value_or(0ns)), durationText(deviceAt.value_or(0ns)));
      std::ofstream(dir + "/guard.log", std::ios::app | std::ios::binary) << line;
    }
    if (!outcome) return outcome;
  }
  chains = made->chains;
  failure.clear();
  retryDelay = 0ms;
  retryAt = {};
  return {};
}

Result<void> guard::setPolicy(const std::optional<policy>& p) {
  if (!p) {
    if (auto ok = syncKernel(std::nullopt, false); !ok) return ok;
    if (::unlink((dir + "/policy.json").c_str()) != 0 && errno != ENOENT) {
      Error e{tarvel::sys::IoError::last_os_error().text(), {}};
      (void)syncKernel(spec, running(proc));
      return std::unexpected(e);
    }
    if (proc) proc->stop();
    proc.reset();
    spec.reset();
    failure.clear();
    accepted();
    return {};
  }
  if (spec && *spec == *p && coreActive()) return syncKernel(p, true);
  if (auto checked = guardConfig(*p, res.core, live, *res.domains); !checked) return std::unexpected(checked.error());
  if (auto ok = syncKernel(p, coreActive()); !ok) return ok;
  Result<void> step = apply(*p, live, true);
  if (step) step = syncKernel(p, true);
  if (step) step = atomicFile(dir + "/policy.json", Encode(policyJSON(*p)));
  if (!step) {
    Error e = step.error();
    if (auto back = syncKernel(spec, coreActive()); !back) e.message += "\n" + back.error().message;
    if (spec) {
      if (auto again = apply(*spec, live, true); !again) failure = again.error().message;
    } else {
      if (proc) proc->stop();
      proc.reset();
    }
    return std::unexpected(e);
  }
  spec = p;
  accepted();
  return {};
}

Result<void> guard::setLive(const liveRoutes& routes, const processRef& feeder) {
  if (feeder && owner && owner != feeder && running(owner)) return fail("系统熔断已被另一条代理会话占用");
  bool changed = !(routes == live);
  owner = feeder;
  live = routes;
  if (changed && spec) {
    if (auto ok = apply(*spec, live, !feeder); !ok) {
      failure = ok.error().message;
      return ok;
    }
  }
  return {};
}

Result<void> guard::switchWorkerGuard(worker& w, const std::optional<policy>& p, const coreconfig::Settings& settings) {
  if (owner && owner != w.proc && running(owner)) return fail("系统熔断已被另一条代理会话占用");
  if (p) {
    if (auto checked = guardConfig(*p, res.core, liveRoutes{}, *res.domains); !checked) return std::unexpected(checked.error());
  }
  const bool wasGuarded = w.guarded;
  const std::optional<bool> wasExitGuard = w.exitGuard;
  const std::optional<policy> installed = spec;
  auto doSwitch = [&](const std::optional<policy>& to, const coreconfig::Settings& s) -> Result<void> {
    if (!to) {
      if (s.Capture && w.guarded) {
        if (auto ok = checkOtherTuns(); !ok) return ok;
      }
      if (auto ok = setPolicy(std::nullopt); !ok) return ok;
      if (auto ok = setLive(liveRoutes{}, nullptr); !ok) return ok;
    }
    w.guarded = s.Guarded;
    if (auto ok = w.reload(s); !ok) return ok;
    if (to) {
      if (auto ok = setLive(w.live, w.proc); !ok) return ok;
      if (auto ok = setPolicy(to); !ok) return ok;
    }
    if (!to && s.Capture) {
      auto until = std::chrono::steady_clock::now() + 15s;
      while (!(w.coreRunning() && interfaceUp("TarvelTun"))) {
        if (std::chrono::steady_clock::now() >= until) return fail("原应用接管网卡未就绪");
        std::this_thread::sleep_for(100ms);
      }
    }
    return {};
  };
  auto switched = doSwitch(p, settings);
  if (switched) return {};
  coreconfig::Settings previous = settings;
  previous.Guarded = wasGuarded;
  previous.ExitGuard = wasExitGuard;
  auto back = doSwitch(installed, previous);
  if (back) return switched;
  return std::unexpected(wrap("切换系统熔断失败：" + switched.error().message + "。恢复原设置失败：" + back.error().message,
                              switched.error()));
}

Result<void> guard::stopWorker(worker& w) {
  if (!w.proc) return {};
  processRef stopped = w.proc;
  w.stop();
  std::lock_guard l(mu);
  if (owner == stopped) (void)setLive(liveRoutes{}, nullptr);
  publish();
  return {};
}

void guard::maintain() {
  std::lock_guard l(mu);
  if (spec || (!kernelError.empty() && !rejected)) (void)syncKernel(spec, coreActive());
  if (owner && !running(owner)) (void)setLive(liveRoutes{}, nullptr);
  bool needsWork = spec && (!coreActive() || !failure.empty());
  if (needsWork && std::chrono::steady_clock::now() >= retryAt) {
    if (!(deviceUp ? deviceUp() : interfaceUp(kGuardDevice))) {
      if (proc) proc->stop();
      proc.reset();
    }
    if (auto ok = apply(*spec, live, true); !ok) {
      failure = ok.error().message;
      retryDelay = std::clamp(retryDelay * 2, std::chrono::milliseconds(1000), std::chrono::milliseconds(60000));
      retryAt = std::chrono::steady_clock::now() + retryDelay;
    } else {
      (void)syncKernel(spec, true);
    }
  }
  publish();
}

Result<std::shared_ptr<guard>> openGuard(const resources& res) {
  auto g = std::make_shared<guard>(res);
  if (::mkdir(g->dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(tarvel::sys::IoError::last_os_error().text());
  for (const char* old : {"guard.yaml", "guard.check.yaml"}) {
    if (::unlink((g->dir + "/" + old).c_str()) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "清理旧熔断配置 %s 失败：%s\n", old, tarvel::sys::IoError::last_os_error().text().c_str());
    }
  }
  auto text = readLimited(g->dir + "/policy.json");
  if (!text) {
    if (text.error().kind() != tarvel::sys::IoErrorKind::NotFound) return fail(text.error().text());
    struct stat st{};
    if (::stat((g->dir + "/policy.invalid.json").c_str(), &st) == 0) {
      g->rejected = true;
      g->failure = "系统熔断未生效：此前保存的熔断规则无法读取，已隔离，请重新开启系统熔断。";
    }
  } else {
    auto decoded = decodePolicyText(*text);
    Result<void> valid = decoded ? (*decoded ? validate(**decoded) : fail("系统熔断规则无效")) : std::unexpected(decoded.error());
    if (!valid) {
      ::rename((g->dir + "/policy.json").c_str(), (g->dir + "/policy.invalid.json").c_str());
      g->rejected = true;
      g->failure = fmt::format("系统熔断未生效：保存的熔断规则无法读取或来自更新版本，已隔离为 {}，请重新开启系统熔断。（{}）",
                               "policy.invalid.json", valid.error().message);
    } else {
      g->spec = **decoded;
    }
  }
  g->publish();
  return g;
}

}  // namespace service
