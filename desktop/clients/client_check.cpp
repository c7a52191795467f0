/*
 * Runs the staged check ahead of opening an AI client and turns the outcome into one JSON report.
 * The inner check builds a Run whose report gathers items until a step writes a failing verdict
 * and moves the report out. Observations come from the caller's context or from inline checks, and
 * the last phase asks the route and path questions again under the application lock before
 * launching. The outer function then rewrites stale failures and lists the repairs to offer. A
 * failed check is an ordinary report; an unknown client, a launch flag that is not a boolean or
 * refused inline checks return an AppError instead.
 */
#include "desktop/clients/client_check.h"

#include <algorithm>
#include <array>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/json/py_text.h"
#include "common/text/ip_address.h"
#include "desktop/clients/ai_client.h"
#include "desktop/clients/client_report.h"
#include "desktop/clients/installer.h"
#include "desktop/settings/route_chains.h"
#include "desktop/settings/route_lookup.h"

namespace tarvel::clients {

using settings::AppError;

namespace {

using Report = std::expected<json::Value, AppError>;

constexpr std::string_view kPickLaunch = "请选择仅检测或检测后启动。";
constexpr std::string_view kRecheckLabel = "路径复核";
constexpr std::string_view kStateChanged = "检测期间链路或代理状态已变化。";
constexpr std::string_view kCheckAgain = "按当前设置重新检测。";
constexpr std::array<std::string_view, 2> kBrowserRepairs{"dns", "webrtc"};
#ifdef _WIN32
constexpr std::string_view kWebRtcAdvice =
    "点击修复时会弹出 Windows 管理员授权，Tarvel 会补上当前用户缺失的 WebRTC 策略，然后重新检测。已打开的浏览器需要重启。";
constexpr std::string_view kDnsAndWebRtcAdvice =
    "点击修复将启用 DNS 防护并补上缺失的 WebRTC 策略。写入 WebRTC 策略时会弹出一次 Windows 管理员授权，随后重新检测。";
// Filled in order with the display name and the host's error text. The text goes through
// fmt::runtime, so the compiler does not check the placeholders: both platform branches must keep
// the same number in the same order.
constexpr std::string_view kLaunchFailed = "Windows 未能打开 {}：{}";
constexpr std::string_view kLaunched = "「{}」实测 {}，已向 Windows 请求打开 {}。";
#else
// Linux writes the browsers' policies into the machine's managed-policy folders, for every
// user, through the root helper's authorisation prompt; programs open through the desktop.
constexpr std::string_view kWebRtcAdvice =
    "点击修复时会请求系统管理员授权（pkexec），Tarvel 会为本机所有用户补上缺失的 WebRTC 策略，然后重新检测。已打开的浏览器需要重启。";
constexpr std::string_view kDnsAndWebRtcAdvice =
    "点击修复将启用 DNS 防护并补上缺失的 WebRTC 策略。写入 WebRTC 策略时会请求一次系统管理员授权（pkexec），随后重新检测。";
constexpr std::string_view kLaunchFailed = "未能打开 {}：{}";
constexpr std::string_view kLaunched = "「{}」实测 {}，已向桌面请求打开 {}。";
#endif

// Gives a shared null for a null holder or an absent key, so lookups can be chained without
// checks, as in member(observations.get("ip"), "ip"). The reference otherwise points into the
// holder, which must outlive it.
const json::Value& member(const json::Value* holder, std::string_view key) {
  static const json::Value null;
  const json::Value* found = holder != nullptr ? holder->get(key) : nullptr;
  return found != nullptr ? *found : null;
}

// A missing or non-string value becomes empty text, so callers test for emptiness and not for
// type.
std::string text_of(const json::Value& value) { return value.is_string() ? value.as_string() : std::string(); }

// Compares family and bytes, not spelling, so 2001:db8::1 equals 2001:db8:0:0:0:0:0:1. Text that
// does not parse equals nothing, not even the same text.
bool same_address(std::string_view a, std::string_view b) {
  auto left = text::parse_ip_address(a);
  auto right = text::parse_ip_address(b);
  return left && right && left->v6 == right->v6 && left->bytes == right->bytes;
}

// The default is on: an absent setting counts as enabled, and just a literal false turns it off.
bool exit_guard_on(const json::Value& settings) { return member(&settings, "exit_guard_enabled") != json::Value(false); }

// The default is the reverse of exit_guard_on: the setting must be a literal true. After that a
// missing guard observation, an active value other than true, or a recorded error asks for a
// restore.
bool guard_needs_restoring(const json::Value& settings, const json::Value& observations) {
  const json::Value* guard = observations.get("guard");
  return member(&settings, "system_guard_enabled") == json::Value(true) &&
         (member(guard, "active") != json::Value(true) || member(guard, "error").truthy());
}

// Tells a configured route from an unknown name, whether or not the route is running.
bool settings_hold_route(const json::Value& settings, const json::Value& name) {
  for (const json::Value& route : settings_routes(settings)) {
    if (member(&route, "name") == name) return true;
  }
  return false;
}

// One run: its payload, report and the values found on the way.
struct Run {
  // Host and payload are references and the context a plain pointer, so all three must outlive the
  // run.
  ClientCheckHost& host;
  const json::Value& payload;
  // Null when the caller prepared nothing.
  const ClientCheckContext* context;
  std::uint64_t generation;
  // Must be set before pass is called, which reads its id.
  const AiClient* client = nullptr;
  json::Value report;
  ClientLaunchMode mode = ClientLaunchMode::desktop;

  // Adds an item that lets the run go on, which includes the statuses "skipped" and "warning". The
  // callback forwards progress updates to the host together with the payload.
  void pass(std::string_view key, std::string_view label, std::string_view detail, std::string_view status = "pass") {
    add_client_check_item([this](json::Value update) { host.emit_progress(payload, std::move(update)); }, client->id,
                          report, key, label, detail, status);
  }
  // Moves the report out, so the run is spent afterwards and the caller has to return the result
  // at once.
  Report fail(std::string_view key, std::string_view label, std::string_view repair, std::string_view detail,
              std::string_view advice) {
    client_check_verdict(report, key, label, repair, detail, advice);
    return std::move(report);
  }
  void set(std::string_view key, json::Value value) { report.as_object().set(std::string(key), std::move(value)); }
};

// Two outcomes look alike in the return value: nullopt with `ended` unset means the client was not
// found, and the caller words that verdict. A discovery that failed fills `ended` with a finished
// report, so `ended` must be tested first.
std::optional<std::string> located_program(Run& run, std::optional<Report>& ended) {
  if (run.mode == ClientLaunchMode::web) return run.host.locate_web_browser();
  if (run.mode == ClientLaunchMode::cli) return run.host.locate_cli_client(run.client->id);
  // A prepared discovery is itself an expected value, so a prepared failure is reused as well and
  // discovery is not run a second time.
  std::expected<json::Value, std::string> discovery = run.context != nullptr && run.context->discovery
                                                          ? *run.context->discovery
                                                          : run.host.discover_desktop_clients();
  if (!discovery) {
    ended = run.fail("install", "本机安装", "retry", discovery.error(), "重新识别本机客户端后再检测。");
    return std::nullopt;
  }
  // An empty path counts as not found. The text is copied out because the target lives inside the
  // local discovery result.
  const json::Value& target = member(&*discovery, run.client->id);
  if (target.is_string() && !target.as_string().empty()) return target.as_string();
  return std::nullopt;
}

// The service connection of a client other than Claude; a failure ends the run.
std::optional<Report> check_service(Run& run, const json::Value& observations, const CheckTarget& route,
                                    const CapturePath& path) {
  const json::Value* platform = observations.get("platform");
  std::span<const json::Value> targets = platform != nullptr ? json_array_field(*platform, "targets")
                                                             : std::span<const json::Value>();
  std::string_view name = run.client->display_name;
  const json::Value* own = find_by_name(targets, name);
  json::Value target;
  // The saved result speaks for the route's fixed port, so it is reused just when the client's
  // traffic enters at that same endpoint. With the route on 7901 and the client's path on 7890,
  // the service is probed again through 7890.
  if (own != nullptr && path.host == route.host && path.port == route.port) {
    target = *own;
  } else {
    json::Value probed = run.host.probe_client_platforms(path.host, path.port, name);
    std::span<const json::Value> fresh = json_array_field(probed, "targets");
    const json::Value* found = find_by_name(fresh, name);
    // Falls back from the named target to the first one, then to an empty object. The empty object
    // has no result, so it ends in the last verdict of this function.
    target = found != nullptr ? *found : !fresh.empty() ? fresh.front() : json::Value(json::Object{});
  }
  // Stored before the result is judged, so a failing report carries it too. The caller later hands
  // it to client_exit_checks.
  run.set("service", target);
  std::string host_line = text_of(member(&target, "host"));
  // A null or zero status adds nothing; 403 turns the line into the host followed by "HTTP 403".
  if (const json::Value& status = member(&target, "status"); status.truthy()) {
    host_line = fmt::format("{} HTTP {}", host_line, json::py_json_dumps(status, {}));
  }
  const json::Value& result = member(&target, "result");
  // A demand for credentials proves that the service answered through this path, and the probe
  // sends none, so this is a pass.
  if (result == json::Value("authentication_required")) {
    run.pass("service", "服务连接", host_line + "，接口可达，探测请求未携带认证信息。");
    return std::nullopt;
  }
  if (result == json::Value("reachable")) {
    run.pass("service", "服务连接", host_line + "，服务可达。");
    return std::nullopt;
  }
  PlatformAdvice advice = platform_failure_advice(&result);
  const json::Value& detail = member(&target, "detail");
  std::string text = detail.is_string() ? detail.as_string() : std::string(advice.message);
  const json::Value& latency = member(&target, "latency");
  std::string latency_part;
  // The number may be held signed or unsigned, so both forms are read. A negative or absent
  // latency leaves the part out.
  if (latency.is_u64()) latency_part = fmt::format("（{} ms）", latency.as_u64());
  if (latency.is_i64() && latency.as_i64() >= 0) latency_part = fmt::format("（{} ms）", latency.as_i64());
  std::string full = fmt::format("{}，{}{}", host_line, text, latency_part);
  if (result == json::Value("timeout") || result == json::Value("failed")) {
    // The verdicts run from the most specific to the most general. If the fixed port reaches the
    // service, the routing rules of the client's path are suspected; if just other platforms
    // answer, the blame stays with this service; otherwise the advice covers network and service
    // alike.
    if (own != nullptr && platform_target_usable(*own)) {
      return run.fail("service", "服务连接", "routing", full,
                      "所选链路的固定端口可以访问此服务，客户端实际路径不通。核对分流规则中此服务的去向。");
    }
    if (own != nullptr && other_target_usable(targets, name)) {
      return run.fail("service", "服务连接", "exit", full, "其他平台可达，仅该接口未响应。请复查服务和网络，暂时无法判断原因。");
    }
    return run.fail("service", "服务连接", "exit", full, "出口 IP 可查到，但接口未响应。请检查网络和服务状态后重试。");
  }
  return run.fail("service", "服务连接", "service", full, advice.advice);
}

// Maps the key from client_exit_checks to a label, a repair word and advice. A key without a
// branch of its own ends in the exit verdict.
Report failing_exit_check(Run& run, const std::string& key, const std::string& detail, const json::Value& observations,
                          const CheckTarget& route) {
  std::optional<std::string> fuse;
  if (run.client->id == "claude") fuse = fuse_text_unless_released(run.host.claude_fuse_text(route.name));
  if (key == "guard") return run.fail("guard", "自动熔断", "system_guard", detail, "点击修复以恢复自动熔断并重新检测。");
  if (key == "region") return run.fail("region", "Chrome 地区", "retry", detail, "查看 Chrome 地区明细，处理后重试。");
  if (key == "browser") {
    auto words = browser_report_repairs(kBrowserRepairs, member(observations.get("browser"), "report"));
    // One repair word fits in the verdict, so the first is taken. For dns followed by webrtc the
    // repair is "dns", but the advice describes both; with no words it is "retry" and the general
    // advice stays.
    std::string repair = words.empty() ? "retry" : words.front();
    bool with_webrtc = std::find(words.begin(), words.end(), "webrtc") != words.end();
    std::string_view advice = "查看泄漏检测明细，处理后重试。";
    if (repair == "webrtc") {
      advice = kWebRtcAdvice;
    } else if (repair == "dns" && with_webrtc) {
      advice = kDnsAndWebRtcAdvice;
    } else if (repair == "dns") {
      advice = "点击修复将启用代理软件的 DNS 防护，然后重新检测。";
    }
    return run.fail("browser", "浏览器泄漏检测", repair, detail, advice);
  }
  if (key == "platform") {
    // Set for Claude alone, and just while its fuse is not released, so the text explains why
    // waiting is part of the remedy.
    if (fuse) {
      return run.fail("service", "平台可用性", "retry", fmt::format("{}该链路的 Claude {}。", detail, *fuse),
                      "待出口核验通过、Claude 熔断放行后重试。");
    }
    return run.fail("service", "平台可用性", "retry", detail, "稍后重试当前服务。");
  }
  return run.fail("exit", "出口 IP", "exit", detail, "核对所选链路的出口设置。");
}

// A review that now yields an observation instead of a path counts as a change. The description is
// not compared, since the endpoint alone decides.
bool same_capture(const CaptureReview& review, const CapturePath& first) {
  const auto* path = std::get_if<CapturePath>(&review);
  return path != nullptr && path->host == first.host && path->port == first.port;
}

}  // namespace

// The expected exit takes part, so editing the expected IP during a check counts as a change even
// when the port stays the same.
bool same_check_route(const CheckTarget& a, const CheckTarget& b) {
  return a.port == b.port && a.host == b.host && a.name == b.name && a.expected == b.expected;
}

// The generation is compared too, which catches a change that ended in an identical route.
bool check_route_changed(const CheckTarget& saved, std::uint64_t saved_generation, std::uint64_t generation_now,
                         const CheckTarget& now) {
  return !same_check_route(saved, now) || saved_generation != generation_now;
}

// Just the normal status can expire; other texts pass through unchanged. With now at 1000, a check
// at 910 is 90 s old and still stands, while one at 909 or with no time becomes the alarm.
std::optional<std::string> exit_unverified_alarm(const std::optional<std::string>& status,
                                                 std::optional<double> checked_at, double now) {
  if (!status) return std::nullopt;
  if (*status != "出口正常") return status;
  if (!checked_at || now - *checked_at > 90.0) return std::string("报警：出口无法核验");
  return status;
}

// The steps build on one another: the program is needed for the path, the path for the service,
// and the observations for the exit and leak verdicts. The generation must be read before the
// call, since it is the mark that the final recheck compares against.
std::expected<json::Value, AppError> check_client_environment(ClientCheckHost& host, const json::Value& payload,
                                                              const ClientCheckContext* context,
                                                              std::uint64_t generation_at_start) {
  const json::Value& client_member = member(&payload, "client");
  std::string client_id = text_of(client_member);
  auto client = parse_ai_client(client_id);
  if (!client) return std::unexpected(client.error());
  // An absent flag means launch. A present value of another type is refused, not converted,
  // because a wrong guess could open a program.
  bool launch = true;
  if (const json::Value* flag = payload.get("launch"); flag != nullptr) {
    if (!flag->is_bool()) return std::unexpected(AppError::refused(std::string(kPickLaunch)));
    launch = flag->as_bool();
  }
  // This name labels the report even if the route cannot be resolved later. An object in via wins
  // when it has a text name; false or plain text in via falls through to route.
  const json::Value* via = payload.get("via");
  std::string route_name;
  if (const json::Value& via_name = member(via != nullptr && via->is_object() ? via : nullptr, "name"); via_name.is_string()) {
    route_name = via_name.as_string();
  } else if (const json::Value& route = member(&payload, "route"); route.is_string()) {
    route_name = route.as_string();
  }

  Run run{host, payload, context, generation_at_start, *client, new_client_report(client_id, route_name)};
  // The steps before the lock all read this one snapshot, so a settings change in between cannot
  // mix old and new values.
  std::shared_ptr<const json::Value> settings = host.current_settings();
  run.mode = client_launch_mode(*settings, client_id, payload);
  run.set("mode", launch_mode_text(run.mode));
  bool web = run.mode == ClientLaunchMode::web;
  std::string address = client_web_address(client_id);

  std::optional<Report> ended;
  std::string display(run.mode == ClientLaunchMode::cli ? (*client)->cli_display_name : (*client)->display_name);
  std::optional<std::string> program = located_program(run, ended);
  if (ended) return std::move(*ended);
  std::string install_label = web ? "网页浏览器" : "本机安装";
  if (program && !program->empty()) {
    run.pass("install", install_label, fmt::format("已识别 {}。", web ? std::string("网页浏览器") : display));
  } else if (web) {
    return run.fail("install", install_label, "retry", "未找到可用的网页浏览器。", "安装 Chrome 或设置默认浏览器后重试。");
  } else {
    bool cli = run.mode == ClientLaunchMode::cli;
    // "download" is offered just when an installer exists for this client in this form; otherwise
    // the advice explains why and the repair is "retry".
    if (installer_available(client_id, cli)) {
      client_check_verdict(run.report, "install", install_label, "download", fmt::format("未检测到 {}。", display),
                           "从官网下载并安装后重新检测。");
    } else {
      client_check_verdict(run.report, "install", install_label, "retry", fmt::format("未检测到 {}。", display),
                           unpinned_installer_text(client_id, cli), true);
    }
    // Written after the verdict so that "missing" is the status that stands. The outer function
    // acts on "blocked" reports, so a missing client is neither rewritten as stale nor given
    // repairs.
    run.set("missing", true);
    run.set("status", "missing");
    return std::move(run.report);
  }

  // A stopped core gets its own verdict with the "proxy" repair, which is why the resolve call
  // below can pass true.
  if (!host.core_running()) {
    return run.fail("route", "检测链路", "proxy", "链路未运行。", "开启 Tarvel 系统代理后重新检测。");
  }
  auto resolved = resolve_check_route(*settings, true, payload);
  if (!resolved) {
    // A configured route that could not be resolved yields "select_route", which the outer
    // function can offer as a repair. An unknown name yields "route", which it does not.
    std::string_view repair = settings_hold_route(*settings, json::Value(route_name)) ? "select_route" : "route";
    return run.fail("route", "检测链路", repair, resolved.error().message, "在网络总览选择一条运行中的链路。");
  }
  // Kept unchanged as the baseline for the second resolve under the lock.
  const CheckTarget route = *resolved;
  run.pass("route", "检测链路", fmt::format("「{}」固定端口 {}。", route.name, route.port));

  // The program is known to be present and not empty here, because the missing case has returned.
  // The review gives either a path or an observation that carries its own repair code, message and
  // advice.
  CaptureReview review = review_capture_path(host, route, client_id, (*client)->category, *program, run.mode);
  if (const auto* found = std::get_if<CaptureObservation>(&review)) {
    return run.fail("path", "客户端代理路径", found->code, found->message, found->advice);
  }
  const CapturePath path = std::get<CapturePath>(review);
  run.pass("path", "客户端代理路径", path.description);
  run.set("expected", route.expected);

  json::Value observations;
  // Saved observations need the saved route beside them, since that route proves they describe the
  // one being checked. Without both, the checks are run here.
  if (context != nullptr && context->observations && context->route) {
    std::uint64_t saved = context->generation.value_or(generation_at_start);
    if (check_route_changed(*context->route, saved, host.route_generation(), route)) {
      return run.fail("recheck", kRecheckLabel, "retry", "检测期间链路已变化。", "重新检测当前链路。");
    }
    observations = *context->observations;
  } else {
    auto inline_checks = host.run_inline_route_checks(payload, route, generation_at_start);
    if (!inline_checks) return std::unexpected(inline_checks.error());
    observations = std::move(*inline_checks);
    // Put in the report so that the outer function can read their route and generation. Saved
    // observations are read from the context there.
    run.set("observations", observations);
  }

  std::string measured = text_of(member(observations.get("ip"), "ip"));
  auto actual = public_ip_text(measured);
  if (!actual) {
    return run.fail("exit", "实时出口 IP", "exit", fmt::format("无法测得「{}」的公网出口。", route.name),
                    "检查该链路节点和固定端口的连通性后重试。");
  }
  run.pass("exit", "实时出口 IP", fmt::format("实测 {}。", *actual));
  run.set("actual", *actual);

  // A route without an expected exit gets a "skipped" item instead of a failure. The same
  // emptiness turns off the exit monitoring step further down.
  if (route.expected.empty()) {
    run.pass("expected", "预期 IP 比对", "未设置预期 IP，已跳过比对。", "skipped");
  } else if (same_address(route.expected, *actual)) {
    run.pass("expected", "预期 IP 比对", "与预期 IP 一致。");
  } else {
    return run.fail("expected", "预期 IP 比对", "exit", fmt::format("预期 {}，实测 {}，出口不匹配。", route.expected, *actual),
                    "核对该链路的出口节点和服务商提供的固定 IP。");
  }

  bool is_claude = client_id == "claude";
  // A first reading that does not keep the protection's lock, so the slower steps below do not
  // hold it. No reading is tolerated here and recorded as "skipped"; the second reading is
  // stricter.
  std::optional<ClaudeGuardReading> guard = is_claude ? host.claude_guard_of(false) : std::nullopt;
  if (guard) {
    if (auto verdict = claude_guard_policy_text(guard->guard, guard->selected, route.name)) {
      return run.fail("guard", "Claude 出口保护", "guard", *verdict, "在防护详情中核对出口和接管状态，待放行后重新检测。");
    }
    run.pass("guard", "Claude 出口保护", "当前防护策略已放行。");
  } else if (is_claude) {
    run.pass("guard", "Claude 出口保护", "当前没有运行中的 Claude 出口保护。", "skipped");
  }

  // Claude has no separate service step, so its report holds no "service" entry and
  // client_exit_checks receives a null pointer for it.
  if (!is_claude) {
    if (auto failed = check_service(run, observations, route, path)) return std::move(*failed);
  }
  if (auto note = other_platforms_note(member(&observations, "platform"), client_id, display)) {
    run.pass("service", "其他平台", *note, "warning");
  }
  const json::Value& browser_report = member(observations.get("browser"), "report");
  // This and the notes below are warnings: they are shown but do not stop the run.
  if (dns_unknown_acceptable(browser_report)) {
    run.pass("dns", "DNS 归属", "部分 DNS 服务器查不到网络归属，其余归属符合预期；不影响启动。", "warning");
  }
  if (web && dns_warning_only(browser_report)) {
    run.pass("dns", "DNS 地区", "部分 DNS 服务器不在出口所在地区，但不指向国内网络；不影响网页启动。", "warning");
  }
  const json::Value* region = observations.get("region");
  // Applies to web mode with a known session country. An absent exit country also counts as
  // different.
  if (const json::Value& session = member(region, "session_country");
      web && session.is_string() && !session.as_string().empty() && session != member(region, "exit_country")) {
    run.pass("session", "Chrome 启动地区", "当前 Chrome 会话的启动地区与出口不同。", "warning");
  }
  // Points into the report, so it is taken after the last item was added and used before the
  // report is moved out.
  const json::Value* service = run.report.get("service");
  if (auto failing = client_exit_checks(observations, route.name, *settings, client_id, web, service, host.wall_clock())) {
    return failing_exit_check(run, failing->first, failing->second, observations, route);
  }

  // The steps above ran without this lock, so mode, route, core or capture may have moved
  // meanwhile. They are asked again from here on, and every return releases the lock.
  std::unique_lock state(host.app_state_lock());
  std::shared_ptr<const json::Value> now_settings = host.current_settings();
  auto recheck = [&run] { return run.fail("recheck", kRecheckLabel, "retry", kStateChanged, kCheckAgain); };
  if (client_launch_mode(*now_settings, client_id, payload) != run.mode) return recheck();
  // Compared with the generation from before the first step, so a change at any point of the run
  // is caught.
  if (host.route_generation() != generation_at_start) return recheck();
  if (host.app_quitting()) return recheck();
  // Uses the live core state this time, so a core that stopped during the check fails here.
  auto again = resolve_check_route(*now_settings, host.core_running(), payload);
  if (!again || !same_check_route(*again, route)) return recheck();
  if (!same_capture(review_capture_path(host, route, client_id, (*client)->category, *program, run.mode), path)) {
    return recheck();
  }
  // Needs both an expected exit and the guard setting. A missing or empty status blocks the launch
  // just as an alarm does; nothing but the exact normal text passes.
  if (!route.expected.empty() && exit_guard_on(*now_settings)) {
    auto status = host.raise_exit_unverified_alarm(route.name);
    if (!status || status->empty()) {
      return run.fail("guard", "出口监控", "guard", "尚未取得出口核验结果。", "待出口核验通过后重试。");
    }
    if (*status != "出口正常") return run.fail("guard", "出口监控", "guard", *status, "待出口核验通过后重试。");
  }
  // Held until the report is complete, so the fuse cannot trip between this and the launch.
  std::optional<ClaudeGuardReading> guard_now = is_claude ? host.claude_guard_of(true) : std::nullopt;
  // On the account route with an expected exit and the guard on, a missing reading now blocks,
  // although the first reading allowed it. On other routes it is still accepted.
  if (is_claude && !route.expected.empty() && exit_guard_on(*now_settings) &&
      route.name == settings::account_route_name(*now_settings) && !guard_now) {
    return run.fail("guard-recheck", "Claude 防护复核", "guard", "尚未取得 Claude 出口保护策略。", "待防护放行后重试。");
  }
  if (guard_now) {
    // The selected member may have changed since the first reading, so the policy is judged again
    // on the reading that keeps the lock.
    if (auto verdict = claude_guard_policy_text(guard_now->guard, guard_now->selected, route.name)) {
      return run.fail("guard-recheck", "Claude 防护复核", "guard", *verdict, "复核防护并等待放行后重试。");
    }
  }

  // A check without launch passes the same rechecks and stops just short of opening the client.
  if (!launch) {
    run.set("status", "ready");
    run.set("detail", fmt::format("「{}」可以打开 {}。", route.name, display));
    return std::move(run.report);
  }
  std::string country = text_of(member(region, "exit_country"));
  // Runs with the state lock still held, so the route just verified is the one whose port is
  // handed over. The country is empty when the region observation has none.
  auto opened = host.launch(run.mode, *program, address, country, route.port);
  if (!opened) {
    return run.fail("launch", "打开客户端", "retry", fmt::format(fmt::runtime(kLaunchFailed), display, opened.error()),
                    "重新识别客户端并检查安装状态后重试。");
  }
  // Says that the host accepted the request to open the client, not that the program is already
  // running.
  run.set("status", "launched");
  run.set("launched", true);
  run.set("detail", web ? fmt::format("「{}」实测 {}，已请求浏览器打开 {}。", route.name, *actual, display)
                        : fmt::format(fmt::runtime(kLaunched), route.name, *actual, display));
  return std::move(run.report);
}

std::expected<json::Value, AppError> run_client_environment_check(ClientCheckHost& host, const json::Value& payload,
                                                                  const ClientCheckContext* context) {
  // Read once before the check starts, so the inner recheck and the staleness test below use the
  // same mark.
  std::uint64_t generation = context != nullptr && context->generation ? *context->generation : host.route_generation();
  auto checked = check_client_environment(host, payload, context, generation);
  if (!checked) return checked;
  json::Value report = std::move(*checked);
  // Without saved observations this points into the report itself, so it must not be used once
  // that entry has been erased.
  const json::Value* observations = context != nullptr && context->observations ? &*context->observations
                                                                                : report.get("observations");
  bool stale = false;
  if (observations != nullptr) {
    const json::Value& at = member(observations, "generation");
    // The number may be held signed or unsigned. A negative, missing or non-numeric generation
    // does not match and makes the observations stale.
    bool generation_ok = (at.is_u64() && at.as_u64() == generation) || (at.is_i64() && at.as_i64() >= 0 &&
                                                                        static_cast<std::uint64_t>(at.as_i64()) == generation);
    // Observations taken for another route than the one reported are stale even if the generation
    // agrees.
    stale = member(observations, "via") != member(&report, "route") || !generation_ok;
  }
  bool blocked = member(&report, "status") == json::Value("blocked");
  // A failure measured on a route that has since moved says nothing about the current one, so it
  // is replaced. Ready and launched reports have already passed the recheck under the lock.
  if (blocked && (host.route_generation() != generation || stale)) {
    // Drops the failing items and keeps the passes and warnings, so the recheck verdict added
    // below is the one failure left.
    std::erase_if(report.get("checks")->as_array(),
                  [](const json::Value& item) { return member(&item, "status") == json::Value("fail"); });
    report.as_object().erase("observations");
    report.as_object().set("repairs", json::Array{});
    client_check_verdict(report, "recheck", kRecheckLabel, "retry", kStateChanged, kCheckAgain);
    return report;
  }
  json::Array repairs;
  // Keeps the order of arrival and drops duplicates: a verdict of "dns" and browser words of dns
  // and webrtc give dns, webrtc.
  auto add = [&repairs](std::string_view word) {
    if (std::find(repairs.begin(), repairs.end(), json::Value(word)) == repairs.end()) repairs.emplace_back(word);
  };
  const json::Value& checks = member(&report, "checks");
  // The inner check ends with this key when something moved during the run. The remedy is then to
  // check again, so no repairs are gathered.
  bool ends_in_recheck = checks.is_array() && !checks.as_array().empty() &&
                         member(&checks.as_array().back(), "key") == json::Value("recheck");
  if (blocked && !ends_in_recheck) {
    std::shared_ptr<const json::Value> settings = host.current_settings();
    std::string repair = text_of(member(&report, "repair"));
    // Just these words become repairs in the list. Others, such as "exit", "routing" or "retry",
    // stay in the verdict alone.
    for (std::string_view word : {"proxy", "dns", "webrtc", "select_route", "system_guard"}) {
      if (repair == word) add(word);
    }
    const json::Value& route = member(&report, "route");
    // The route is configured but not among those the settings capture, so selecting it is offered
    // along with starting the proxy.
    if (repair == "proxy" && settings_hold_route(*settings, route) && route.is_string() &&
        !settings::capture_route_names(*settings).contains(route.as_string())) {
      add("select_route");
    }
    // Adds leak and guard repairs even when the run was stopped by another verdict, so that they
    // can be handled together.
    if (observations != nullptr) {
      for (const std::string& word : browser_report_repairs(kBrowserRepairs, member(observations->get("browser"), "report"))) {
        add(word);
      }
      if (guard_needs_restoring(*settings, *observations)) add("system_guard");
    }
  }
  // Written even when empty, so a returned report has this key whatever its outcome.
  report.as_object().set("repairs", std::move(repairs));
  return report;
}

std::expected<json::Value, AppError> run_client_check_with_context(ClientCheckHost& host, const json::Value& payload,
                                                                   const ClientCheckContext& context) {
  auto report = run_client_environment_check(host, payload, &context);
  // An error is returned without a progress message. The report is copied into the message because
  // the caller receives it as well.
  if (report) host.emit_progress(payload, json::Object{{"client", member(&payload, "client")}, {"result", *report}});
  return report;
}

}  // namespace tarvel::clients
