// tarvel-engine: drives the desktop's core engine from the shell for checks.
//
//   tarvel-engine session [--app-dir DIR] [--proxy-store FILE] [--admin] [--service-state S]
//                         [--service FILE] [--tun-adapters A,B] [--capture-refusal TEXT]
//                         [--powershell PROGRAM] [--exit-echo URL] [--real-exit-probe]
//
// One JSON command {"op": ..., ...} per input line; one compact UTF-8 line per command, in
// order: {"ok":true,"value":V} or {"ok":false,"code":C,"error":T}. DIR stands for the
// application folder (default: the folder above this tool's own); TARVEL_HOME is the data
// folder, whose logs/tarvel.log receives the log records. End of input releases the engine.
//
// Ops: config {settings, diagnostic}; probe_pid; controller {port, secret, method, path,
// body, timeout} -> {status, body}; delay {port, secret, name, url}; select {port, secret,
// group, member}; explain {output, settings, config}; listener_ports {config};
// port_free {port}; finalize {settings, controller_port} -> {config, run_dir}: the
// probe's configuration completed in a fresh run folder, which is kept; start {settings};
// start_keep_proxy {settings}; stop; stop_keep_proxy; restart; status; poll_core_log;
// events -> [{source, reason, count}]; classify {metadata, chains, rule, rulePayload,
// routes} -> {client: {host, client, kind}, entry, outcome, rule}; connections {payload};
// close_connections {payload}; flush_dns {member}; inspect {reply, settings, route,
// service, query} -> the page's connections view; logs {payload, settings} -> the log
// viewer's lines, with the settings' secrets hidden; runtime_inputs {settings, config} ->
// {pick_entries, exit_guard, exit_targets, fuse_targets, claude}: the watchers' inputs;
// exit_guard -> {statuses, checked_at}; recheck {route}; switch {current, target,
// rollback}; check_bindings {settings, index} -> [on_route, off_route]; listen_check
// {config, port, controller, url} -> {delay, fetched}: the route checked through a
// temporary listener core that the real probe's `listen` runs (the probe is ended on
// release); with a controller the proxy's delay is measured through it, else `url` is
// fetched through the port.
//
// --proxy-store FILE keeps the four Internet Settings values as a JSON object in FILE (in
// memory without it); --admin and --service-state S (default "missing") stand for the
// machine's rights and the TUN service; --service FILE scripts the service: {op: {"value":
// V} or {"error": T}}, each request appended to FILE.requests as a JSON line;
// --tun-adapters names the enabled TUN adapters; --capture-refusal makes the capture
// prerequisites refuse with TEXT; --powershell sets the PowerShell interpreter; --exit-echo
// URL makes the exit guard ask URL ("{port}" replaced by the route's port) through the
// route's port as an HTTP proxy and read the body as the exit address; --real-exit-probe
// gives the exit guard the desktop's own probe (the echo services of the test endpoints).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "common/json/compact.h"
#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/sys/files.h"
#include "common/sys/socket.h"
#include "common/text/unicode.h"
#include "desktop/checks/exit_probe.h"
#include "desktop/core/chain_errors.h"
#include "desktop/core/classification.h"
#include "desktop/core/config_client.h"
#include "desktop/core/connections.h"
#include "desktop/core/config_request.h"
#include "desktop/core/controller_client.h"
#include "desktop/core/core_process.h"
#include "desktop/core/engine.h"
#include "desktop/core/final_config.h"
#include "desktop/core/lifecycle.h"
#include "desktop/core/listener_check.h"
#include "desktop/core/log_viewer.h"
#include "desktop/core/mihomo_path.h"
#include "desktop/core/exit_guard.h"
#include "desktop/core/route_runtime.h"
#include "desktop/core/runtime_inputs.h"
#include "desktop/platform/powershell.h"
#include "desktop/settings/exception_events.h"
#include "desktop/core/run_files.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/data_dir.h"
#include "tools/tool-session/session.h"

namespace {

using tarvel::tools::member;
using tarvel::tools::text_member;

namespace fs = std::filesystem;
namespace json = tarvel::json;
namespace core = tarvel::core;
using tarvel::settings::AppError;

using Result = std::expected<json::Value, AppError>;

// An unreadable file reads as empty.
std::string read_text(const fs::path& path) { return tarvel::sys::read_whole_file(path.string()).value_or(std::string()); }

// The four Internet Settings values in a JSON file, or in memory.
class FileProxyStore : public tarvel::platform::InternetSettingsStore {
 public:
  // The four names are seeded with null, so a read without a file still returns an object with
  // every name present. The literal is fixed and valid JSON, which is why the parse result is
  // dereferenced unchecked. The read that follows lets an existing file replace the seed.
  explicit FileProxyStore(std::optional<fs::path> file) : file_(std::move(file)) {
    values_ = *json::parse_json_text(
        R"({"ProxyEnable": null, "ProxyServer": null, "ProxyOverride": null, "AutoConfigURL": null})");
    (void)read();
  }
  // The file is read again each time, so a test may change the values meanwhile.
  std::expected<json::Value, AppError> read() override {
    // A missing file, broken JSON or JSON that is not an object leaves the last known values in
    // place. A good file replaces the whole object rather than merging into it, so a name it
    // leaves out is absent afterwards, not null.
    if (file_ && fs::exists(*file_)) {
      if (auto parsed = json::parse_json_text(read_text(*file_)); parsed && parsed->is_object()) values_ = *parsed;
    }
    return values_;
  }
  // The values must be a JSON object. The file is read first so that the merge starts from what it
  // holds now, then only the given names change: writing {"ProxyEnable": 1} keeps the ProxyServer
  // already stored.
  std::expected<void, AppError> write(const json::Value& values) override {
    (void)read();
    for (const auto& m : values.as_object()) values_.as_object().set(m.key, m.value);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // next read finds the complete text.
    if (file_) std::ofstream(*file_, std::ios::binary | std::ios::trunc) << line_text(values_);
    return {};
  }

 private:
  // Spaces follow the comma and the colon here, unlike the namespace's function of the same name,
  // which writes the reply lines. Inside this class the name means this one.
  static std::string line_text(const json::Value& value) {
    json::PyJsonOptions options;
    options.separators = std::make_pair(std::string(", "), std::string(": "));
    return json::py_json_dumps(value, options);
  }
  std::optional<fs::path> file_;
  json::Value values_;
};

// Fixed answers to the engine's questions about rights. main keeps a shared pointer to fill the
// fields from the options, then hands the same object to the engine.
struct Rights : tarvel::settings::CaptureRights {
  bool admin = false;
  std::string state = "missing";
  bool is_user_an_admin() override { return admin; }
  std::string tun_service_state() override { return state; }
};

// The two answers are independent: a refusal does not empty the adapter list, and naming adapters
// does not cause a refusal.
struct Checks : core::CaptureChecks {
  std::optional<std::string> refusal;
  std::vector<std::string> adapters;
  // Both flags are ignored, so a refusal text applies to each kind of capture alike.
  std::expected<void, AppError> check_capture_prerequisites(bool, bool) override {
    if (refusal) return std::unexpected(AppError::refused(*refusal));
    return {};
  }
  std::expected<std::vector<std::string>, AppError> enabled_tun_adapters() override { return adapters; }
};

// A scripted service: each op answers from the script file; every request is appended to
// FILE.requests.
class ScriptedService : public core::TunServiceAccess,
                        public tarvel::platform::TunServiceLink,
                        public std::enable_shared_from_this<ScriptedService> {
 public:
  // The object must be owned by a shared_ptr, as main does with make_shared, because link() hands
  // out shared_from_this(). One instance is both the access and the link, so both routes share one
  // script and one request record.
  explicit ScriptedService(fs::path file) : file_(std::move(file)) {}

  // A call carries no payload, so its record holds the op alone. Requests over the link go through
  // the same answer() and add their payload.
  std::expected<json::Value, AppError> call(std::string_view op) override { return answer(op, json::Object{}); }
  // Connecting always succeeds with a fresh session. Requests ignore the session; follow_log uses
  // it for its stop signal.
  std::expected<std::shared_ptr<tarvel::platform::TunServiceSession>, AppError> connect() override {
    return std::make_shared<tarvel::platform::TunServiceSession>();
  }
  std::shared_ptr<tarvel::platform::TunServiceLink> link() override { return shared_from_this(); }
  std::expected<json::Value, AppError> request(tarvel::platform::TunServiceSession&, std::string_view op,
                                               const json::Object& payload) override {
    return answer(op, payload);
  }
  std::expected<void, AppError> read_log(tarvel::platform::TunServiceSession&) override { return {}; }
  // Delivers no log lines and just holds the calling thread until the session's stop signal is
  // seen. Without setting session->stop the call does not return.
  void follow_log(std::shared_ptr<tarvel::platform::TunServiceSession> session) override {
    while (!tarvel::sync::wait_stop_signal(session->stop, 1.0)) {
    }
  }

 private:
  // The record is the op followed by the payload's members on the same level: op "start" with
  // payload {"x":1} is written as {"op":"start","x":1}. It is written before the script is
  // consulted, so refused and unknown ops are recorded too.
  std::expected<json::Value, AppError> answer(std::string_view op, const json::Object& payload) {
    json::Object request{{"op", json::Value(op)}};
    for (const auto& m : payload) request.push_back(m.key, m.value);
    std::ofstream(file_.string() + ".requests", std::ios::app) << json::compact_json(json::Value(request), {}) << "\n";
    // The script is parsed afresh for each request, so its answers can be changed while the
    // session runs. A missing or unparsable script has no entries, and every op is then refused as
    // unknown.
    auto script = json::parse_json_text(read_text(file_));
    const json::Value* entry = script ? script->get(op) : nullptr;
    if (entry == nullptr) return std::unexpected(AppError::refused("unknown op: " + std::string(op)));
    // A string under "error" wins over a "value" beside it. An "error" of another kind is passed
    // over, and an entry with neither member answers null.
    if (const json::Value* error = entry->get("error"); error && error->is_string()) {
      return std::unexpected(AppError::refused(error->as_string()));
    }
    const json::Value* value = entry->get("value");
    return value ? *value : json::Value();
  }
  fs::path file_;
};

// Holds the session's one engine. It is empty until main fills it, and main empties it again
// before returning, so the engine is destroyed at a chosen point and not during the destruction of
// statics.
std::unique_ptr<core::CoreEngine>& engine_slot() {
  static std::unique_ptr<core::CoreEngine> engine;
  return engine;
}
// Valid only between main's filling and resetting of the slot; the operations run within that
// span.
core::CoreEngine& engine() { return *engine_slot(); }

// No spaces after the separators. Line breaks inside strings are escaped by JSON, which keeps each
// reply on a single line as the protocol needs.
std::string line_text(const json::Value& value) {
  json::PyJsonOptions options;
  options.separators = std::make_pair(std::string(","), std::string(":"));
  return json::py_json_dumps(value, options);
}

// Keeps "not given" apart from "given but empty": "" comes back as an empty string, while null, a
// number or another kind comes back as nullopt.
std::optional<std::string> optional_text(const json::Value& command, std::string_view key) {
  const json::Value& v = member(command, key);
  if (!v.is_string()) return std::nullopt;
  return v.as_string();
}

// Shared by the ops that address a controller on a local port. The range is checked before the
// cast because 65536 would otherwise wrap to port 0.
std::expected<core::ControllerEndpoint, AppError> endpoint_of(const json::Value& command) {
  const json::Value& port = member(command, "port");
  if (port.kind() != json::Kind::U64 || port.as_u64() > 65535) {
    return std::unexpected(AppError::internal("KeyError: 'port'"));
  }
  return core::ControllerEndpoint{text_member(command, "secret"), static_cast<std::uint16_t>(port.as_u64())};
}

Result run_controller(const json::Value& command) {
  auto endpoint = endpoint_of(command);
  if (!endpoint) return std::unexpected(endpoint.error());
  const json::Value& timeout = member(command, "timeout");
  // Five seconds apply unless the command gives a number of the two kinds tested below, so both 3
  // and 2.5 are accepted while a string such as "3" leaves the default.
  double seconds = 5.0;
  if (timeout.kind() == json::Kind::U64) seconds = static_cast<double>(timeout.as_u64());
  if (timeout.kind() == json::Kind::Double) seconds = timeout.as_double();
  auto body = optional_text(command, "body");
  // The view points into `body`, which therefore has to stay alive until the request has returned.
  // A command without a body passes no view at all, which is different from passing an empty one.
  std::optional<std::string_view> body_view;
  if (body) body_view = *body;
  auto reply = core::core_controller_request(*endpoint, text_member(command, "method"), text_member(command, "path"),
                                             seconds, body_view);
  if (!reply) return std::unexpected(reply.error());
  // A controller may reply with arbitrary bytes, but the reply line must be UTF-8, hence the lossy
  // conversion. An HTTP error status is still a successful op here; only a failed request becomes
  // an error.
  return json::Value(json::Object{{"status", json::Value(static_cast<std::uint64_t>(reply->status))},
                                  {"body", json::Value(tarvel::text::utf8_lossy(reply->body))}});
}

Result run_delay(const json::Value& command) {
  auto endpoint = endpoint_of(command);
  if (!endpoint) return std::unexpected(endpoint.error());
  // Without a url the choice of the test address is left to test_route_delay.
  auto url = optional_text(command, "url");
  std::optional<std::string_view> url_view;
  if (url) url_view = *url;
  auto delay = core::test_route_delay(*endpoint, text_member(command, "name"), url_view);
  if (!delay) return std::unexpected(delay.error());
  return json::Value(*delay);
}

Result run_select(const json::Value& command) {
  auto endpoint = endpoint_of(command);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto selected = core::select_proxy(*endpoint, text_member(command, "group"), text_member(command, "member"));
  if (!selected) return std::unexpected(selected.error());
  // A selection has nothing to report, so success is a null value.
  return json::Value();
}

Result run_finalize(const json::Value& command) {
  const json::Value& port = member(command, "controller_port");
  // Checked before anything is generated or created, so a bad port leaves no run folder behind.
  if (port.kind() != json::Kind::U64 || port.as_u64() > 65535) {
    return std::unexpected(AppError::internal("KeyError: 'controller_port'"));
  }
  const json::Value& settings = member(command, "settings");
  // The second argument is the diagnostic flag, which the config op takes from its command; here
  // it is always off.
  auto config = core::generate_core_config(settings, false);
  if (!config) return std::unexpected(config.error());
  // This local engine hides the engine() function for the rest of the body. The session's engine,
  // which may be running a core, keeps its own run folder and endpoint.
  core::CoreEngine engine;
  auto folder = core::make_run_folder(engine);
  if (!folder) return std::unexpected(folder.error());
  // The endpoint gets a new secret on each call and is set before the build, since
  // build_core_config takes the engine that carries it.
  engine.set_endpoint(core::ControllerEndpoint{core::new_controller_secret(), static_cast<std::uint16_t>(port.as_u64())});
  auto built = core::build_core_config(engine, settings, *config);
  // The engine gives up the folder before the result of the build is looked at, so this happens on
  // the failing path as well as on the good one.
  engine.release_run_dir();
  if (!built) return std::unexpected(built.error());
  // build_core_config completes the configuration in place, so the value moved out here is the
  // finished one and not the one generated above.
  return json::Value(json::Object{{"config", std::move(*config)}, {"run_dir", json::Value(folder->string())}});
}

// Adapts operations that only succeed or fail to the common result type. Success becomes
// {"ok":true,"value":null} on the wire, and an error passes through unchanged.
Result unit(std::expected<void, AppError> done) {
  if (!done) return std::unexpected(done.error());
  return json::Value();
}

// The reply always has the same keys. Whatever does not apply at the moment, such as the pid
// without a core, is null instead of being left out, so a reader need not test for missing keys.
Result run_status(const json::Value&) {
  core::CoreEngine& e = engine();
  json::Object out;
  out.push_back("core_running", json::Value(e.core_running()));
  out.push_back("core_exited", json::Value(e.core_exited()));
  auto code = e.core_exit_code();
  out.push_back("core_exit_code", code ? json::Value(static_cast<std::int64_t>(*code)) : json::Value());
  auto pid = e.core_pid();
  out.push_back("core_pid", pid ? json::Value(static_cast<std::uint64_t>(*pid)) : json::Value());
  out.push_back("app_binding_active", json::Value(e.app_binding_active()));
  out.push_back("captures_all", json::Value(e.captures_all()));
  json::Value endpoint;
  // The target is either a local port or something else, which is reported as the service. The
  // reader tells them apart by the key, "port" or "service"; without an endpoint the value stays
  // null.
  if (auto ep = e.controller_endpoint()) {
    if (const auto* port = std::get_if<std::uint16_t>(&ep->target)) {
      endpoint = json::Value(json::Object{{"port", json::Value(static_cast<std::uint64_t>(*port))},
                                          {"secret", json::Value(ep->secret)}});
    } else {
      endpoint = json::Value(json::Object{{"service", json::Value(true)}, {"secret", json::Value(ep->secret)}});
    }
  }
  out.push_back("endpoint", std::move(endpoint));
  auto run = e.run_dir();
  out.push_back("run_dir", run ? json::Value(run->string()) : json::Value());
  return json::Value(std::move(out));
}

// GET `url` through the local port as an HTTP proxy within 5 seconds: the body of a 200.
std::expected<std::string, std::string> fetch_through(std::uint16_t port, const std::string& url) {
  // One deadline covers connecting, sending and all the reads together. A slow connect therefore
  // leaves less time for the reply.
  auto deadline = tarvel::sys::deadline_in(std::chrono::seconds(5));
  auto socket = tarvel::sys::tcp_connect("127.0.0.1", port, deadline);
  if (!socket) return std::unexpected(socket.error().text);
  std::string host = url.substr(url.find("//") == std::string::npos ? 0 : url.find("//") + 2);
  host = host.substr(0, host.find('/'));
  // A proxy needs the complete URL in the request line, not just the path. "Connection: close"
  // asks for the stream to end after the reply, which is how the loop below knows that the body is
  // complete.
  std::string request = "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (auto sent = socket->write_all(request, deadline); !sent) return std::unexpected(sent.error().text);
  std::string reply;
  std::vector<char> buffer(4096);
  // Reading stops at the end of the stream, at an error or the deadline, or once 65536 bytes are
  // held; the last block may go past that by up to 4095 bytes. A read failure is not reported by
  // itself: whatever arrived goes to the parser, which decides.
  while (reply.size() < 65536) {
    auto got = socket->read_some(buffer.data(), buffer.size(), deadline);
    if (!got || *got == 0) break;
    reply.append(buffer.data(), *got);
  }
  auto parsed = core::parse_controller_reply(reply);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (parsed->status != 200) return std::unexpected("status " + std::to_string(parsed->status));
  return parsed->body;
}

// The harness's exit detector: asks `url` ("{port}" replaced by the port) through the
// route's local port and reads the body as the address.
core::ExitProbe echo_exit_probe(std::string url) {
  // The URL is captured by value because the probe outlives this function. The second argument is
  // not used, so every route is asked about through the same URL pattern.
  return [url](std::uint16_t port, std::string_view) -> std::expected<tarvel::text::IpAddress, AppError> {
    std::string target = url;
    // Replaces each occurrence in turn: "/ip?via={port}" with port 7890 becomes "/ip?via=7890".
    // The 6 is the length of "{port}", and the loop ends because the digits put in never form a
    // new placeholder.
    for (std::size_t at; (at = target.find("{port}")) != std::string::npos;) target.replace(at, 6, std::to_string(port));
    auto body = fetch_through(port, target);
    if (!body) return std::unexpected(AppError::refused("出口检测站点均未返回有效 IP。"));
    // The body is trimmed first because an echo service may end its answer with a line break,
    // which is not part of the address.
    return core::read_exit_address(tarvel::text::trim_space(*body));
  };
}

// The stand-in listener core: a probe process of its own running `listen`; its end closes
// the core.
class ProbeListenCore : public core::ListenCore {
 public:
  // Takes over both the process and the writing end of its input. The input has to stay open for
  // as long as the core is wanted, since closing it is what ends the probe.
  ProbeListenCore(tarvel::sys::Process process, tarvel::sys::PipeEnd input)
      : process_(std::move(process)), input_(std::move(input)) {}
  // Closes the input and gives the probe 200 waits of 50 ms, about ten seconds, to end by itself
  // and close its core. It returns early once the process has ended or its state cannot be read.
  // After that the process is killed, and the wait collects it.
  ~ProbeListenCore() override {
    input_.close();
    for (int i = 0; i < 200; ++i) {
      auto ended = process_.try_wait();
      if (!ended || *ended) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)process_.kill();
    (void)process_.wait();
  }

 private:
  tarvel::sys::Process process_;
  tarvel::sys::PipeEnd input_;
};

// The route checks' two operations as the harness stands them in.
class StandInListenerChecks : public core::ListenerChecks {
 public:
  // Starts a probe, sends it one `listen` request and blocks until the matching event arrives or
  // the output ends. The caller owns the returned core, and destroying it ends the probe.
  std::expected<std::unique_ptr<core::ListenCore>, AppError> start_listen_core(const json::Value& config,
                                                                              std::uint16_t port) override {
    tarvel::sys::Command command;
    command.program = core::probe_path().string();
    tarvel::sys::SpawnOptions options;
    options.stdin_mode = tarvel::sys::Stdio::Pipe;
    options.stdout_mode = tarvel::sys::Stdio::Pipe;
    // Ties the probe's life to its handle, so it does not stay behind if the orderly shutdown in
    // the destructor is never reached.
    options.kill_on_close = true;
    auto process = tarvel::sys::spawn(command, options);
    if (!process) return std::unexpected(AppError::io(process.error()));
    tarvel::sys::PipeEnd input = process->take_stdin();
    tarvel::sys::PipeEnd output = process->take_stdout();
    // A random part makes the id specific to this request, so that its events can be told from
    // other output of the probe.
    std::string id = "listen-" + core::new_controller_secret().substr(0, 8);
    json::Value request(json::Object{{"op", json::Value("listen")}, {"id", json::Value(id)},
                                     {"core", json::Value(core::mihomo_path().string())}, {"config", config},
                                     {"port", json::Value(static_cast<std::uint64_t>(port))}});
    bool sent = input.write_all(json::compact_json(request, {}) + "\n").has_value();
    // Built before the outcome of the write is examined. From here on every return other than the
    // ready one destroys the handle, and with it the probe, so no failure path needs its own
    // cleanup.
    auto handle = std::make_unique<ProbeListenCore>(std::move(*process), std::move(input));
    if (!sent) return std::unexpected(AppError::refused("临时测试内核未能启动，请检查内核或本机端口。"));
    std::string pending;
    // Reads arrive in arbitrary pieces, so text collects in `pending` until it holds a whole line.
    // If "A\nB" has arrived, "A" is handled and "B" waits for its line feed.
    for (;;) {
      std::size_t lf = pending.find('\n');
      if (lf == std::string::npos) {
        char buffer[4096];
        auto got = output.read(buffer, sizeof buffer);
        // The end of the output before a ready event means that the probe has gone, so the start
        // is refused rather than waited for.
        if (!got || *got == 0) return std::unexpected(AppError::refused("临时测试内核未能启动，请检查内核或本机端口。"));
        pending.append(buffer, *got);
        continue;
      }
      auto event = json::parse_json_text(pending.substr(0, lf));
      pending.erase(0, lf + 1);
      // Lines that are not JSON or carry another id are skipped without ending the wait.
      if (!event || !(member(*event, "id") == json::Value(id))) continue;
      // The first event with this id decides: "ready" hands over the core, and any other kind is a
      // refusal carrying the event's detail.
      if (member(*event, "kind") == json::Value("ready")) return std::unique_ptr<core::ListenCore>(std::move(handle));
      return std::unexpected(AppError::refused(text_member(*event, "detail")));
    }
  }

  std::expected<json::Value, AppError> check_route_exit(const json::Value&, const json::Value& route,
                                                        const json::Value& args, double,
                                                        const std::optional<core::ListenerController>& controller) override {
    // Both keys are present from the start as null, and only the one that was measured is filled
    // in. A failed check is still returned as a value, with an "error" member added, so the caller
    // can tell it from a core that did not start.
    json::Object out{{"delay", json::Value()}, {"fetched", json::Value()}};
    // With a controller the delay is asked of the core itself and nothing is fetched. Without one
    // the route is proved by a real request through its listening port.
    if (controller) {
      auto delay = core::test_route_delay(controller->endpoint, controller->proxy, optional_text(args, "url"));
      if (delay) out.set("delay", json::Value(*delay));
      else out.push_back("error", json::Value(delay.error().message));
      return json::Value(std::move(out));
    }
    // The route must carry its port as an unsigned number; it is the port on which the temporary
    // core listens.
    auto body = fetch_through(static_cast<std::uint16_t>(member(route, "port").as_u64()), text_member(args, "url"));
    if (body) out.set("fetched", json::Value(*body));
    else out.push_back("error", json::Value(body.error()));
    return json::Value(std::move(out));
  }
};

Result run_exit_guard_state(const json::Value&) {
  json::Object statuses;
  json::Object checked;
  // Without an exit monitor both objects stay empty and the op still succeeds.
  if (auto state = engine().exit_monitor_state()) {
    {
      // Each map has its own mutex. The inner block releases this one before the next is taken, so
      // the two are never held together and no lock order arises; the maps may thus be from
      // slightly different moments.
      std::lock_guard lock(state->statuses_mutex);
      for (const auto& [route, status] : state->statuses) statuses.push_back(route, json::Value(status));
    }
    std::lock_guard lock(state->checked_at_mutex);
    for (const auto& [route, at] : state->checked_at) checked.push_back(route, json::Value(static_cast<std::int64_t>(at)));
  }
  return json::Value(json::Object{{"statuses", json::Value(std::move(statuses))}, {"checked_at", json::Value(std::move(checked))}});
}

// The watchers' inputs for a settings document and a configuration; the Claude monitor's as
// if a core ran with an exit monitor over the derived targets.
Result run_runtime_inputs(const json::Value& c) {
  const json::Value& settings = member(c, "settings");
  const json::Value& config = member(c, "config");
  json::Array picks;
  for (const auto& entry : core::derive_pick_entries(settings, config)) picks.push_back(core::pick_entry_value(entry));
  core::ExitTargets exit = core::derive_exit_targets(settings, config);
  json::Array targets;
  for (const auto& target : exit.targets) targets.push_back(core::exit_target_value(target));
  json::Array fuses;
  for (const auto& target : core::derive_fuse_targets(settings, config)) fuses.push_back(core::fuse_target_value(target));
  json::Value claude;
  // Without exit targets there is nothing to monitor, and the "claude" member stays null.
  if (!exit.targets.empty()) {
    auto monitor = std::make_shared<core::ExitMonitorState>();
    // The empty secret and port 0 only fill the endpoint parameter, since no core is running here.
    // The explicit uint16_t selects the port form of the target.
    auto derived = core::derive_claude_monitor_config(settings, config, core::ControllerEndpoint{"", std::uint16_t{0}},
                                                      monitor, exit.targets);
    // Three outcomes are kept apart: a failure gives an object with "error", a derived
    // configuration gives its value, and a success without a configuration leaves null.
    if (!derived) claude = json::Value(json::Object{{"error", json::Value(derived.error().message)}});
    else if (*derived) claude = core::claude_config_value(**derived);
  }
  return json::Value(json::Object{{"pick_entries", json::Value(std::move(picks))},
                                  {"exit_guard", json::Value(exit.guard_on)},
                                  {"exit_targets", json::Value(std::move(targets))},
                                  {"fuse_targets", json::Value(std::move(fuses))},
                                  {"claude", std::move(claude)}});
}

// The table is built on the first call and shared afterwards. Each handler gets the whole command
// and picks its own members from it, so a new op needs just an entry here; answer() wraps the
// result.
const std::map<std::string, std::function<Result(const json::Value&)>, std::less<>>& operations() {
  static const std::map<std::string, std::function<Result(const json::Value&)>, std::less<>> ops = {
      {"config",
       [](const json::Value& c) {
         return core::generate_core_config(member(c, "settings"), member(c, "diagnostic").truthy());
       }},
      {"probe_pid",
       [](const json::Value&) -> Result {
         auto pid = core::config_client().probe_pid();
         // Null means that no probe is running at the moment.
         return pid ? json::Value(static_cast<std::uint64_t>(*pid)) : json::Value();
       }},
      {"controller", run_controller},
      {"delay", run_delay},
      {"select", run_select},
      {"explain",
       [](const json::Value& c) -> Result {
         return json::Value(core::check_route_chains(text_member(c, "output"), member(c, "settings"), member(c, "config")));
       }},
      {"finalize", run_finalize},
      {"start", [](const json::Value& c) -> Result { return unit(engine().start(member(c, "settings"))); }},
      {"start_keep_proxy",
       [](const json::Value& c) -> Result { return unit(engine().start_keep_proxy(member(c, "settings"))); }},
      {"stop", [](const json::Value&) -> Result { return unit(engine().stop()); }},
      {"stop_keep_proxy", [](const json::Value&) -> Result { return unit(engine().stop_keep_proxy()); }},
      {"restart", [](const json::Value&) -> Result { return unit(engine().restart()); }},
      {"poll_core_log",
       [](const json::Value&) -> Result {
         engine().poll_core_log();
         return json::Value();
       }},
      {"status", run_status},
      {"runtime_inputs", run_runtime_inputs},
      {"exit_guard", run_exit_guard_state},
      {"recheck",
       [](const json::Value& c) -> Result {
         // Without a monitor there is nothing to wake, so the request is dropped and the op still
         // answers null.
         if (auto state = engine().exit_monitor_state()) core::request_exit_recheck(*state, text_member(c, "route"));
         return json::Value();
       }},
      {"connections",
       [](const json::Value& c) { return core::connections_action(engine(), member(c, "payload"), json::Value()); }},
      {"close_connections", [](const json::Value& c) { return core::close_connections_action(engine(), member(c, "payload")); }},
      {"flush_dns", [](const json::Value& c) -> Result { return unit(engine().flush_core_dns(text_member(c, "member"))); }},
      {"logs",
       [](const json::Value& c) -> Result {
         // The redactor is built from the settings in the command, not from those of the running
         // engine, so the secrets to hide must be in the document passed along.
         core::LogRedactor redactor = core::build_log_redactor(core::stand_in_redaction_rules(), member(c, "settings"));
         return core::logs_query(member(c, "payload"), redactor);
       }},
      {"inspect",
       [](const json::Value& c) -> Result {
         return core::inspect_connections(member(c, "reply"), member(c, "settings"), optional_text(c, "route"),
                                          optional_text(c, "service"), optional_text(c, "query"));
       }},
      {"classify",
       [](const json::Value& c) -> Result {
         // Gives the two references below something lasting to bind to when a member is missing or
         // is not an array. Such input counts as an empty list instead of failing.
         static const json::Array none;
         const json::Array& chains = member(c, "chains").is_array() ? member(c, "chains").as_array() : none;
         const json::Array& routes = member(c, "routes").is_array() ? member(c, "routes").as_array() : none;
         core::ClientMatch match = core::classify_client_process(member(c, "metadata"));
         json::Object client{{"host", json::Value(match.host)},
                             {"client", match.client ? json::Value(*match.client) : json::Value()},
                             {"kind", json::Value(match.kind)}};
         // The rule texts are passed as pointers from get(), so describe_rule can tell an absent
         // member from one that is present.
         return json::Value(json::Object{{"client", json::Value(std::move(client))},
                                         {"entry", core::inbound_kind(member(c, "metadata"), routes)},
                                         {"outcome", core::connection_outcome(chains, routes)},
                                         {"rule", json::Value(core::describe_rule(c.get("rule"), c.get("rulePayload")))}});
       }},
      {"events",
       [](const json::Value&) -> Result {
         json::Array out;
         for (const auto& e : tarvel::settings::exception_events()) {
           out.emplace_back(json::Object{{"source", json::Value(e.source)},
                                         {"reason", json::Value(e.reason)},
                                         {"count", json::Value(static_cast<std::uint64_t>(e.count))}});
         }
         return json::Value(std::move(out));
       }},
      {"switch",
       [](const json::Value& c) -> Result {
         return unit(engine().switch_exit(member(c, "current"), member(c, "target"), member(c, "rollback").truthy()));
       }},
      {"check_bindings",
       [](const json::Value& c) -> Result {
         // Only an unsigned number is accepted, because the index is cast to size_t and a negative
         // one would turn into a huge position.
         const json::Value& index = member(c, "index");
         if (index.kind() != json::Kind::U64) return std::unexpected(AppError::internal("KeyError: 'index'"));
         auto counts = engine().check_app_bindings(member(c, "settings"), static_cast<std::size_t>(index.as_u64()));
         if (!counts) return std::unexpected(counts.error());
         return json::Value(json::Array{json::Value(counts->on_route), json::Value(counts->off_route)});
       }},
      {"listen_check",
       [](const json::Value& c) -> Result {
         const json::Value& port = member(c, "port");
         if (port.kind() != json::Kind::U64 || port.as_u64() > 65535) {
           return std::unexpected(AppError::internal("KeyError: 'port'"));
         }
         // The URL travels inside the arguments and comes back to check_route_exit in
         // StandInListenerChecks, which main installs. There it is the delay's test address or the
         // page to fetch, depending on the controller flag.
         json::Value args(json::Object{{"url", member(c, "url")}});
         return core::check_via_listener(json::Value(), member(c, "config"), static_cast<std::uint16_t>(port.as_u64()),
                                         args, member(c, "controller").truthy());
       }},
      {"listener_ports",
       [](const json::Value& c) -> Result {
         auto ports = core::config_listener_ports(member(c, "config"));
         if (!ports) return std::unexpected(ports.error());
         json::Array out;
         for (std::uint16_t port : *ports) out.emplace_back(static_cast<std::uint64_t>(port));
         return json::Value(std::move(out));
       }},
      {"port_free",
       [](const json::Value& c) -> Result {
         // endpoint_of is used here for its port check alone; the secret plays no part. It always
         // stores the target as a uint16_t, so the std::get below cannot throw.
         auto endpoint = endpoint_of(c);
         if (!endpoint) return std::unexpected(endpoint.error());
         auto free = core::port_free(std::get<std::uint16_t>(endpoint->target));
         if (!free) return std::unexpected(free.error());
         return json::Value();
       }},
  };
  return ops;
}

// Turns one input line into exactly one reply line, whatever the input, so a caller can match
// replies to commands by counting lines.
std::string answer(std::string_view line) {
  auto command = json::parse_json_text(line);
  // This first value stands for JSON that parses but is not an object, such as [1]. An object
  // replaces it with the outcome of its op, and broken JSON replaces it with the parser's error.
  Result result = std::unexpected(AppError::internal("the command is not a JSON object"));
  if (command && command->is_object()) {
    std::string op = text_member(*command, "op");
    auto found = operations().find(op);
    result = found == operations().end() ? std::unexpected(AppError::internal("unknown op: " + op))
                                         : found->second(*command);
  } else if (!command) {
    result = std::unexpected(AppError::invalid_json(command.error()));
  }
  json::Object out;
  if (result) {
    out.push_back("ok", json::Value(true));
    out.push_back("value", std::move(*result));
  } else {
    out.push_back("ok", json::Value(false));
    // The code is the stable name of the error's kind for programs to test, while "error" carries
    // the message for people.
    out.push_back("code", json::Value(std::string(tarvel::settings::error_code(result.error()))));
    out.push_back("error", json::Value(result.error().message));
  }
  return line_text(json::Value(std::move(out)));
}

// Records go to logs/tarvel.log of the data folder, in the application log's layout.
void log_to_data_folder() {
  fs::path logs = tarvel::settings::data_dir() / "logs";
  std::error_code ec;
  // The error_code form does not throw, so a folder that exists already or cannot be made does not
  // stop the session.
  fs::create_directories(logs, ec);
  fs::path file = logs / "tarvel.log";
  // The path is captured by value because the sink goes on being called after this function has
  // returned. The file is opened and closed for each record, so every line is on disk as soon as
  // it is logged.
  tarvel::log::set_sink([file](const tarvel::log::Record& record) {
    std::ofstream(file, std::ios::binary | std::ios::app) << tarvel::log::format_line(record);
  });
}

// Written to the error stream, since standard output is reserved for reply lines. The exit status
// 2 separates wrong usage from a finished session.
int usage() {
  std::cerr << "usage: tarvel-engine session [--app-dir DIR] [--proxy-store FILE] [--admin] [--service-state S]"
               " [--service FILE] [--tun-adapters A,B] [--capture-refusal TEXT] [--powershell PROGRAM]"
               " [--exit-echo URL] [--real-exit-probe]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "session") return usage();
  fs::path app_dir = tarvel::settings::app_dir().parent_path();
  std::optional<fs::path> proxy_store;
  auto rights = std::make_shared<Rights>();
  auto checks = std::make_shared<Checks>();
  // The desktop's ordinary service access is the starting point; only --service puts a scripted
  // one in its place.
  std::shared_ptr<core::TunServiceAccess> service = core::default_engine_host().service;
  std::optional<std::string> exit_echo;
  bool real_exit_probe = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    // An option that needs a value but stands last matches none of its branches and ends in the
    // usage text.
    bool has_value = i + 1 < argc;
    if (arg == "--app-dir" && has_value) {
      app_dir = argv[++i];
    } else if (arg == "--proxy-store" && has_value) {
      proxy_store = argv[++i];
    } else if (arg == "--admin") {
      rights->admin = true;
    } else if (arg == "--service-state" && has_value) {
      rights->state = argv[++i];
    } else if (arg == "--service" && has_value) {
      service = std::make_shared<ScriptedService>(argv[++i]);
    } else if (arg == "--tun-adapters" && has_value) {
      std::string list = argv[++i];
      // Splits at commas and drops empty names. For "A,,B" it takes "A" at 0, finds nothing
      // between the commas at 2, and takes "B" at 3, where the missing comma is read as the list's
      // length 4; start then becomes 5 and the loop ends.
      for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) checks->adapters.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (arg == "--capture-refusal" && has_value) {
      checks->refusal = argv[++i];
    } else if (arg == "--exit-echo" && has_value) {
      exit_echo = argv[++i];
    } else if (arg == "--real-exit-probe") {
      real_exit_probe = true;
    } else if (arg == "--powershell" && has_value) {
      tarvel::platform::set_powershell_interpreter(std::string(argv[++i]));
    } else {
      return usage();
    }
  }
  // The override lasts as long as this object, so it must live in main's own scope until the
  // session is over. It comes before the log and the engine so that both are set up with the
  // chosen folder in force.
  tarvel::settings::ScopedAppDirOverride app(app_dir);
  log_to_data_folder();
  // Built only after all options are read, since the store's file and the host's parts depend on
  // them. The listener checks and exit probes below are put in place before the first command can
  // start a core.
  engine_slot() = std::make_unique<core::CoreEngine>(std::make_shared<FileProxyStore>(proxy_store),
                                                     core::EngineHost{rights, service, checks});
  core::install_listener_checks(std::make_shared<StandInListenerChecks>());
  if (real_exit_probe) tarvel::checks::install_exit_probe(engine());
  if (exit_echo) {
    // Only the exit probe is replaced; the other members keep their default values when they are
    // handed to the route runtime.
    core::RouteRuntimeLoops loops;
    loops.exit_probe = echo_exit_probe(*exit_echo);
    engine().route_runtime().install_loops(std::move(loops));
  }
  // Commands run one after another on this thread, which keeps the replies in order. Empty lines
  // are skipped and get no reply.
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    // Flushed per reply because a caller on the other end of a pipe waits for this line before it
    // sends the next command.
    std::cout << answer(line) << "\n" << std::flush;
  }
  // The engine goes first and the configuration probe after it, so the probe is still there while
  // the engine shuts down. Both are gone before main returns.
  engine_slot().reset();
  core::stop_config_probe();
  return 0;
}
