#include "desktop/core/lifecycle.h"

#include <thread>

#include <fmt/format.h>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "common/sys/socket.h"
#include "common/text/base64.h"
#include "common/text/unicode.h"
#include "desktop/core/chain_errors.h"
#include "desktop/core/config_request.h"
#include "desktop/core/controller_client.h"
#include "desktop/core/engine.h"
#include "desktop/core/final_config.h"
#include "desktop/core/mihomo_path.h"
#include "desktop/core/run_files.h"
#include "desktop/platform/port_owners.h"
#include "desktop/platform/powershell.h"
#include "desktop/platform/process_runner.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/guard_policy.h"
#include "desktop/settings/system_proxy_port.h"

namespace tarvel::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kEngine = "tarvel.engine";
constexpr std::string_view kStartup = "tarvel.startup";

std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool truthy_member(const json::Value& settings, std::string_view key) { return json::truthy(settings.get(key)); }

// Windows names its firewall, installer and proxy settings; Linux has the TUN service's switch
// and the system proxy Tarvel keeps in its own registry file.
#ifdef _WIN32
constexpr std::string_view kFirewallFailed = "Windows 防火墙操作失败；请检查管理员权限、系统策略和防火墙服务。";
constexpr std::string_view kServiceIncompatible = "请使用当前商业版安装包安装或修复 TUN 服务。";
constexpr std::string_view kGuardServiceDown = "Windows 熔断服务未运行，请运行新版安装包修复服务。";
constexpr std::string_view kProxyRestoreFailed = "内核已停止，但恢复系统代理失败，请检查 Windows 代理设置。";
#else
constexpr std::string_view kFirewallFailed = "防火墙检查失败；请检查执行权限、系统策略和防火墙服务。";
constexpr std::string_view kServiceIncompatible = "Tarvel TUN 服务与当前桌面版不配套，请重新开启顶栏的「TUN」开关修复服务。";
constexpr std::string_view kGuardServiceDown = "Tarvel TUN 服务未运行，请重新开启顶栏的「TUN」开关以准备服务。";
constexpr std::string_view kProxyRestoreFailed =
    "内核已停止，但恢复系统代理失败，请检查 Tarvel 的系统代理设置 $XDG_CONFIG_HOME/tarvel/registry/HKCU.json。";
#endif

AppError io_text(std::string text) { return AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other, std::move(text))); }

// The Windows firewall group whose explicit-proxy fuse rules forbid capture by our own core.
constexpr std::string_view kFirewallScript =
    "$ErrorActionPreference='Stop'; [Console]::OutputEncoding=[Text.Encoding]::UTF8; "
    "$profiles=@(Get-NetFirewallProfile -PolicyStore ActiveStore | Select-Object Name,@{Name='Enabled';Expression={$_.Enabled -eq 'True'}});"
    "$rules=@(Get-NetFirewallRule -PolicyStore ActiveStore -Group 'Tarvel.ExplicitProxyGuard.v1' -ErrorAction SilentlyContinue | "
    "ForEach-Object { $f = $_ | Get-NetFirewallApplicationFilter; [pscustomobject]@{name=$_.Name; program=$f.Program; "
    "enabled=[string]$_.Enabled; action=[string]$_.Action} });"
    "@{profiles=$profiles; rules=$rules; checked_at=[DateTimeOffset]::UtcNow.ToUnixTimeSeconds()} | ConvertTo-Json -Depth 5 -Compress";

std::string utf16le_base64(std::string_view text) {
  std::string bytes;
  for (std::size_t at = 0; at < text.size();) {
    text::CodePoint c = text::decode_utf8(text, at);
    at += c.length;
    auto unit = [&](char16_t u) {
      bytes.push_back(static_cast<char>(u & 0xFF));
      bytes.push_back(static_cast<char>(u >> 8));
    };
    if (c.value >= 0x10000) {
      char32_t v = c.value - 0x10000;
      unit(static_cast<char16_t>(0xD800 + (v >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(c.value));
    }
  }
  return text::base64_encode(bytes);
}

std::expected<void, AppError> firewall_check() {
  auto program = platform::powershell_program();
  if (!program) return {};  // no interpreter: no firewall to hold such rules
  sys::Command command;
  command.program = *program;
  command.args = {"-NoProfile", "-NonInteractive", "-EncodedCommand", utf16le_base64(kFirewallScript)};
  auto ran = platform::run_command(command, std::nullopt, false, 40s);
  if (!ran) {
    if (ran.error().kind() == sys::IoErrorKind::TimedOut) {
      std::string list = "[";
      std::vector<std::string> parts{command.program};
      parts.insert(parts.end(), command.args.begin(), command.args.end());
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) list += ", ";
        list += json::compact_json(json::Value(parts[i]), {});
      }
      list += "]";
      return std::unexpected(AppError::internal(fmt::format("Command '{}' timed out after {} seconds", list, 40)));
    }
    return std::unexpected(AppError::io(ran.error()));
  }
  if (ran->exit_code != 0) {
    return std::unexpected(AppError::refused(std::string(kFirewallFailed)));
  }
  std::string out = text::utf8_lossy(ran->stdout_bytes);
  if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  if (out.empty()) out = "{}";
  auto parsed = json::parse_json_text(out);
  if (!parsed) return std::unexpected(AppError::invalid_json(parsed.error()));
  if (parsed->is_object() && json::truthy(parsed->get("rules"))) {
    return std::unexpected(AppError::refused("存在显式代理保险丝规则，请先解除后再使用 TUN。"));
  }
  return {};
}

bool service_compatible(CoreEngine& engine) {
  auto reply = engine.host().service->call("service_policy");
  if (!reply || !reply->is_object()) return false;
  for (const char* key : {"guard_switch", "mail_verdict", "wfp"}) {
    const json::Value* v = reply->get(key);
    if (v == nullptr || *v != json::Value(true)) return false;
  }
  return true;
}

std::string port_refusal(std::uint16_t port) {
  std::string owners;
  if (auto found = platform::tcp_port_owners({port}); found) {
    for (const auto& owner : *found) {
      if (!owners.empty()) owners += "；";
      owners += fmt::format("{}（PID {}）", owner.process, owner.pid);
    }
  }
  std::string owner_text = owners.empty() ? "" : "监听进程：" + owners + "。";
  return fmt::format("端口 {} 无法绑定。{}请在「网络配置 → 链路」更换端口，或在「设置与支持」排查端口。", port, owner_text);
}

bool wait_core_exit(sys::Process& process) {
  auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    auto ended = process.try_wait();
    if (!ended || *ended) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A controller port that is none of the listener ports just found free.
std::expected<std::uint16_t, AppError> controller_port(const std::vector<std::uint16_t>& ports) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto port = sys::free_loopback_port();
    if (!port) return std::unexpected(AppError::io(sys::system_error_of(port.error())));
    if (std::find(ports.begin(), ports.end(), *port) == ports.end()) return *port;
  }
  return std::unexpected(io_text("no free controller port"));
}

std::expected<void, AppError> launch_child(CoreEngine& engine, const json::Value& settings, json::Value& config,
                                           const fs::path& run_folder, const std::vector<std::uint16_t>& ports,
                                           StageTimer& timer) {
  auto port = controller_port(ports);
  if (!port) return std::unexpected(port.error());
  engine.set_endpoint(ControllerEndpoint{new_controller_secret(), *port});
  if (auto built = build_core_config(engine, settings, config); !built) return built;
  std::string text = json::compact_json(config, {});

  sys::Command check = core_command(run_folder);
  check.args.push_back("-t");
  auto checked = platform::run_command(check, text, true, 12s);
  if (!checked) {
    if (checked.error().kind() == sys::IoErrorKind::TimedOut) {
      return std::unexpected(AppError::internal("内核配置校验超时（12 秒）。"));
    }
    return std::unexpected(AppError::io(checked.error()));
  }
  if (checked->exit_code != 0) {
    std::string explanation = check_route_chains(checked->stdout_bytes + checked->stderr_bytes, settings, config);
    log::warning(kEngine, fmt::format("Mihomo 配置校验失败（退出码 {}）：{}", checked->exit_code, explanation));
    if (explanation.empty()) return std::unexpected(AppError::refused("Mihomo 无法加载配置。请检查导入节点的协议和参数。"));
    return std::unexpected(AppError::refused("Mihomo 无法加载配置。\n\n" + explanation));
  }
  timer.finish_stage("配置校验");

  auto log_file = rotate_core_log(engine, run_folder);
  if (!log_file) return std::unexpected(log_file.error());
  auto second = log_file->duplicate();
  if (!second) return std::unexpected(AppError::io(second.error()));
  auto process = sys::spawn(core_command(run_folder), child_core_spawn_options(second->native(), log_file->native()));
  if (!process) return std::unexpected(AppError::io(process.error()));
  bind_core_to_job(*process);
  sys::PipeEnd input = process->take_stdin();
  engine.record_process(ChildCore{std::move(*process)});
  auto writer = CoreConfigWriter::start(std::move(input), std::move(text));
  if (!writer) return std::unexpected(writer.error());
  if (auto written = writer->wait(); !written) return written;
  timer.finish_stage("启动进程");
  return {};
}

std::expected<void, AppError> launch_in_service(CoreEngine& engine, const json::Value& settings,
                                                const fs::path& run_folder, StageTimer& timer) {
  auto log_file = rotate_core_log(engine, run_folder);
  if (!log_file) return std::unexpected(log_file.error());
  auto connection = engine.host().service->connect();
  if (!connection) return std::unexpected(connection.error());
  // From here the session holds the service's only connection: every other request goes over it.
  platform::publish_running_tun_session(*connection);
  auto link = engine.host().service->link();
  // The service's core writes its log on the service's side; the session appends a copy to
  // the fresh core.log, which the engine's tail and the log page read.
  if (auto opened = link->open_log_file(**connection, engine.core_log_path()); !opened) {
    platform::withdraw_running_tun_session(*connection);
    return std::unexpected(opened.error());
  }
  bool system_guard = truthy_member(settings, "system_guard_enabled");

  auto fail = [&](AppError error) -> std::expected<void, AppError> {
    platform::withdraw_running_tun_session(*connection);
    if (!(*connection)->closed.load()) {
      if (auto copied = link->read_log(**connection); !copied) error = copied.error();
    }
    (*connection)->closed.store(true);
    (*connection)->drop_pipe();
    return std::unexpected(std::move(error));
  };
  auto policy = link->request(**connection, "service_policy", json::Object{});
  bool compatible = policy && policy->is_object() && policy->get("mail_verdict") &&
                    *policy->get("mail_verdict") == json::Value(true) && policy->get("wfp") &&
                    *policy->get("wfp") == json::Value(true);
  if (!compatible) return fail(AppError::internal(std::string(kServiceIncompatible)));
  json::Object payload{{"settings", build_service_settings(settings)}, {"proxyWorker", json::Value(true)}};
  auto started = link->request(**connection, "start", payload);
  if (!started) return fail(started.error());
  std::optional<std::uint32_t> pid;
  if (started->kind() == json::Kind::U64 && started->as_u64() <= 0xFFFFFFFFu) pid = static_cast<std::uint32_t>(started->as_u64());
  if (!pid) return fail(AppError::internal("invalid pid " + json::compact_json(*started, {})));
  auto alive = platform::query_process_alive(*pid);
  if (!alive) return fail(alive.error());
  if (!*alive) return fail(AppError::internal(fmt::format("process no longer exists (pid={})", *pid)));

  std::optional<std::string> worker_text;
  if (auto timings = link->request(**connection, "timings", json::Object{})) {
    if (const json::Value* worker = timings->get("worker")) worker_text = platform::format_step_timings(*worker);
    if (const json::Value* guard = timings->get("guard")) {
      if (auto text = platform::format_step_timings(*guard)) log::info("tarvel.tun_service", "熔断内核启动分段：" + *text);
    }
  }
  ServiceCoreSession::Parts parts;
  parts.worker_text = worker_text;
  parts.connection = *connection;
  parts.link = link;
  parts.follower = sync::spawn_named("tarvel-tun-log", [link, session = *connection] { link->follow_log(session); });
  if (!parts.follower) {
    return fail(io_text(sync::last_spawn_error()));
  }
  parts.creation_time = **alive;
  parts.pid = *pid;
  parts.system_guard = system_guard;
  auto session = std::make_shared<ServiceCoreSession>(std::move(parts));
  if (worker_text) {
    timer.finish_stage("服务启动内核", "服务内：" + *worker_text);
  } else {
    timer.finish_stage("服务启动内核");
  }
  engine.set_session(session);
  engine.record_process(session);
  engine.set_endpoint(ControllerEndpoint{"", ControllerEndpoint::Session(session)});
  return {};
}

}  // namespace

StageTimer::StageTimer() : start_(std::chrono::steady_clock::now()), mark_(start_) {}

void StageTimer::finish_stage(std::string_view name, std::optional<std::string_view> detail) {
  auto now = std::chrono::steady_clock::now();
  std::int64_t ms = whole_ms(now - mark_);
  entries_.push_back(detail ? fmt::format("{} {} ms（{}）", name, ms, *detail) : fmt::format("{} {} ms", name, ms));
  mark_ = now;
}

std::string StageTimer::text() const {
  std::string out;
  for (const auto& e : entries_) out += e + " · ";
  out += fmt::format("合计 {} ms", whole_ms(std::chrono::steady_clock::now() - start_));
  return out;
}

sys::Command core_command(const fs::path& run_folder) {
  sys::Command command;
  command.program = mihomo_path().string();
  command.args = {"-d", run_folder.string(), "-f", "-"};
  command.env = {{"CLASH_CONFIG_STRING", std::nullopt},
                 {"TARVEL_RULE_CACHE", (settings::data_dir() / "mail-verdicts").string()}};
  return command;
}

sys::SpawnOptions child_core_spawn_options(int stdout_file, int stderr_file) {
  sys::SpawnOptions options;
  options.stdin_mode = sys::Stdio::Pipe;
  options.stdout_mode = sys::Stdio::File;
  options.stderr_mode = sys::Stdio::File;
  options.files[1] = stdout_file;
  options.files[2] = stderr_file;
  options.kill_on_close = true;
  options.no_window = true;
  return options;
}

std::expected<sys::PipeEnd, AppError> rotate_core_log(CoreEngine& engine, const fs::path& run_folder) {
  fs::path logs = settings::data_dir() / "logs";
  std::error_code ec;
  bool in_logs = false;
  fs::create_directories(logs, ec);
  if (!ec && fs::is_directory(logs, ec)) {
    fs::path current = logs / "core.log";
    engine.set_core_log_path(current);
    in_logs = true;
    if (fs::symlink_status(current, ec).type() != fs::file_type::not_found && !ec) {
      fs::rename(current, logs / "core.prev.log", ec);
      if (ec) in_logs = false;
    }
  }
  if (!in_logs) engine.set_core_log_path(run_folder / "core.log");
  fs::path path = engine.core_log_path();
  auto file = sys::open_for_writing(path.string());
  if (!file) return std::unexpected(AppError::io(file.error()));
  auto reader = sys::open_for_reading(path.string());
  engine.set_log_tail(reader ? std::optional<CoreLogTail>(CoreLogTail(std::move(*reader))) : std::nullopt);
  return std::move(*file);
}

namespace {

// A killed core's sockets close while its exit is still being finished, so a request that
// met a closed controller waits a moment for the exit to show.
bool core_died_meanwhile(CoreEngine& engine) {
  for (int i = 0; i < 10; ++i) {
    if (!engine.core_running()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

std::expected<void, AppError> launch_core(CoreEngine& engine, const json::Value& settings, json::Value& config,
                                          const fs::path& run_folder, const std::vector<std::uint16_t>& ports,
                                          const StartFlags& flags, StageTimer& timer) {
  auto launched = flags.service_core ? launch_in_service(engine, settings, run_folder, timer)
                                     : launch_child(engine, settings, config, run_folder, ports, timer);
  if (!launched) return launched;

  auto deadline = std::chrono::steady_clock::now() + 8s;
  for (std::uint16_t port : ports) {
    for (;;) {
      if (!engine.core_running() || std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(AppError::refused(fmt::format("Tarvel 未能开启端口 {}。", port)));
      }
      if (auto open = sys::tcp_connect("127.0.0.1", port, sys::deadline_in(200ms))) break;
      std::this_thread::sleep_for(100ms);
    }
  }
  if (!engine.core_running()) return std::unexpected(AppError::refused("Mihomo 启动后已退出。"));
  timer.finish_stage("端口就绪");

  if (flags.tun) {
    std::string expected = flags.system_guard ? "TarvelGuardTun" : "TarvelTun";
    bool found = false;
    for (int attempt = 0; attempt < 3 && !found; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(200ms);
      if (!engine.core_running()) continue;
      auto adapters = engine.host().capture->enabled_tun_adapters();
      if (!adapters) return std::unexpected(adapters.error());
      found = std::find(adapters->begin(), adapters->end(), expected) != adapters->end();
    }
    if (!found) {
      std::this_thread::sleep_for(200ms);
      return std::unexpected(AppError::refused("Tarvel 的 TUN 网卡未启用，应用绑定没有启动。"));
    }
    engine.set_app_binding(true);
    timer.finish_stage("TUN 网卡");
  }

  // A core may open its controller a moment after its listeners, so the route runtime's
  // first controller requests retry an unreachable controller until the start's deadline.
  for (;;) {
    auto applied = engine.apply_route_runtime(settings, config);
    if (applied) break;
    bool unreachable = applied.error() == AppError::refused(std::string(kSelectUnreachable));
    if (unreachable && engine.core_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    // The requests also fail when the core has died since its ports opened; that death is
    // the cause to report.
    if (core_died_meanwhile(engine)) return std::unexpected(AppError::refused("Mihomo 启动后已退出。"));
    return applied;
  }
  timer.finish_stage("出口监控");

  if (flags.manage_system_proxy && engine.manages_system_proxy()) {
    std::lock_guard lock(engine.system_proxy_mutex());
    auto port = settings::system_proxy_target_port(settings);
    if (!port) return std::unexpected(port.error());
    std::optional<std::uint16_t> target;
    if (*port) target = static_cast<std::uint16_t>(**port);
    if (auto applied = platform::apply_system_proxy(engine.system_proxy_locked(), target); !applied) return applied;
    timer.finish_stage("系统代理");
  }
  return {};
}

std::expected<void, AppError> start_core(CoreEngine& engine, const json::Value& settings, bool manage_system_proxy) {
  std::lock_guard lock(engine.engine_lock());
  StageTimer timer;
  StartFlags flags;
  flags.manage_system_proxy = manage_system_proxy;
  const EngineHost& host = engine.host();
  bool app_capture = truthy_member(settings, "app_capture");

  if (truthy_member(settings, "system_guard_enabled")) {
    if (host.rights->tun_service_state() != "running") {
      return std::unexpected(AppError::refused(std::string(kGuardServiceDown)));
    }
    flags.system_guard = true;
    flags.service_core = true;
  } else if (app_capture && !host.rights->is_user_an_admin() && host.rights->tun_service_state() == "running") {
    flags.service_core = true;
  } else {
    bool running = host.rights->tun_service_state() == "running";
    if (running && service_compatible(engine)) {
      flags.service_core = true;
    } else if (app_capture) {
      if (auto passed = firewall_check(); !passed) return passed;
    }
  }

  if (engine.core_running()) return std::unexpected(AppError::refused("请先停止正在运行的 Tarvel。"));
  if (auto cleared = stop_core(engine, manage_system_proxy); !cleared) return cleared;

  auto config = generate_core_config(settings, false);
  if (!config) return std::unexpected(config.error());
  timer.finish_stage("生成配置");
  const json::Value* tun = config->get("tun");
  flags.tun = tun != nullptr && tun->is_object() && json::truthy(tun->get("enable"));
  if (flags.tun && !flags.system_guard) {
    if (auto ok = host.capture->check_capture_prerequisites(settings::tun_captures_all(settings), false); !ok) return ok;
  }
  auto ports = config_listener_ports(*config);
  if (!ports) return std::unexpected(ports.error());
  for (std::uint16_t port : *ports) {
    if (!port_free(port)) return std::unexpected(AppError::refused(port_refusal(port)));
  }
  if (!flags.service_core) {
    std::error_code ec;
    if (!fs::exists(mihomo_path(), ec)) return std::unexpected(AppError::refused("缺少适用于当前平台的 Mihomo，请重新安装 Tarvel。"));
  }
  auto folder = make_run_folder(engine);
  if (!folder) return std::unexpected(folder.error());
  timer.finish_stage("环境与端口检查");

  auto launched = launch_core(engine, settings, *config, *folder, *ports, flags, timer);
  if (!launched) {
    log::warning(kStartup, "内核启动失败，已完成的分段：" + timer.text());
    if (auto stopped = stop_core(engine, manage_system_proxy); !stopped) log::warning(kEngine, stopped.error().message);
    return launched;
  }
  engine.set_core_started(true);
  engine.set_last_start_request(settings);
  log::info(kEngine, fmt::format("内核已启动：{} 条链路，应用绑定={}", ports->size(), engine.app_binding_active() ? "True" : "False"));
  log::info(kStartup, "内核启动分段：" + timer.text());
  return {};
}

std::expected<void, AppError> stop_core(CoreEngine& engine, bool restore_system_proxy) {
  std::lock_guard lock(engine.engine_lock());
  stop_route_runtime(engine);
  std::optional<AppError> proxy_error;
  if (restore_system_proxy && engine.manages_system_proxy()) {
    std::lock_guard proxy_lock(engine.system_proxy_mutex());
    if (auto restored = platform::restore_system_proxy(engine.system_proxy_locked()); !restored) {
      proxy_error = restored.error();
    }
  }
  engine.set_core_started(false);

  if (auto session = engine.take_session()) {
    if (auto stopped = session->stop(); !stopped) log::warning(kEngine, "TUN 服务连接已关闭：" + stopped.error().message);
  } else if (engine.core_running()) {
    log::info(kEngine, "正在停止内核");
    if (engine.app_binding_active()) {
      if (auto endpoint = engine.controller_endpoint()) {
        (void)core_controller_request(*endpoint, "PATCH", "/configs", 2.0, R"({"tun":{"enable":false}})");
      }
    }
    if (std::optional<ChildCore> taken = engine.take_child_for_stop()) {
      ChildCore child = std::move(*taken);
      (void)child.process.kill();
      bool ended = wait_core_exit(child.process);
      if (!ended) {
        (void)child.process.kill();
        ended = wait_core_exit(child.process);
      }
      if (!ended) {
        engine.record_process(std::move(child));
        return std::unexpected(AppError::refused("等待内核停止超时。"));
      }
    }
  }
  engine.record_process(std::nullopt);
  engine.set_endpoint(std::nullopt);
  engine.set_app_binding(false);
  engine.drain_log_tail();
  engine.set_run_dir(std::nullopt);
  if (proxy_error) {
    log::warning(kEngine, "恢复系统代理失败：" + proxy_error->message);
    return std::unexpected(AppError::internal(std::string(kProxyRestoreFailed)));
  }
  return {};
}

std::expected<void, AppError> restart_core(CoreEngine& engine) {
  std::lock_guard lock(engine.engine_lock());
  auto last = engine.last_start_request();
  if (auto stopped = stop_core(engine, true); !stopped) return stopped;
  if (!last) return std::unexpected(AppError::internal("内核尚未启动过，无法重启。"));
  return start_core(engine, *last, true);
}

}  // namespace tarvel::core
