#include "probe/cores.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "common/crypto/random.h"
#include "common/json/compact.h"
#include "common/sys/process.h"
#include "common/sys/outside_endpoints.h"
#include "common/sys/port_draw.h"
#include "common/sync/named_thread.h"
#include "coreconfig/build.h"
#include "probe/network.h"

namespace probe {

namespace sys = tarvel::sys;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

coreError errCoreRejected() { return {"core rejected its configuration", true}; }
coreError errCoreNotStarted() { return {"core did not start", false}; }

namespace {

coreError plain(std::string text) { return {std::move(text), false}; }

const json::Value* member(const json::Object& o, std::string_view key) { return o.find(key); }

std::string textMember(const json::Object& o, std::string_view key) {
  const json::Value* v = member(o, key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::string hex(const tarvel::crypto::Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::expected<fs::path, coreError> makeFolder(const std::string& dir) {
  std::error_code ec;
  fs::path parent = dir.empty() ? fs::temp_directory_path(ec) : fs::path(dir);
  if (ec) return std::unexpected(plain(ec.message()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint32_t n = 0;
    if (!tarvel::crypto::try_fill_random_bytes({reinterpret_cast<std::uint8_t*>(&n), sizeof n})) {
      return std::unexpected(plain("no random bytes"));
    }
    fs::path folder = parent / ("go-probe-" + std::to_string(n));
    if (fs::create_directory(folder, ec)) {
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
      return folder;
    }
    if (ec) return std::unexpected(plain(ec.message()));
  }
  return std::unexpected(plain("no free folder name"));
}

class runningCore : public core {
 public:
  runningCore(sys::Process process, fs::path folder, controllerAccess access)
      : process_(std::move(process)), folder_(std::move(folder)), access_(std::move(access)) {}
  ~runningCore() override { close(); }

  bool exited() const override { return exited_.load(); }

  // False when no thread can be started to reap the process.
  bool watch() {
    auto thread = tarvel::sync::spawn_named("probe-core-wait", [this] { reap(); });
    if (!thread) return false;
    waiter_ = std::move(*thread);
    return true;
  }

  void close() override {
    std::lock_guard closing(closeMutex_);
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard lock(processMutex_);
      (void)process_.kill();
      stopWatching_ = true;
    }
    wake_.notify_all();
    if (waiter_.joinable()) {
      waiter_.join();
    } else {
      (void)process_.wait();
      exited_ = true;
    }
    if (feeder_.joinable()) feeder_.join();
    if (access_.client) access_.client->closeIdle();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  controllerAccess controller() const override { return access_; }

  void feed(sys::PipeEnd in, std::string text) {
    input_ = std::move(in);
    text_ = std::move(text);
    auto write = [this] {
      (void)input_.write_all(text_);
      input_.close();
    };
    if (auto thread = tarvel::sync::spawn_named("probe-core-feed", write)) {
      feeder_ = std::move(*thread);
    } else {
      write();  // no thread to spare: a core that reads its configuration is the rule
    }
  }

  // Waits up to `until` for the process to end; true when it has.
  bool waitExit(sys::Deadline until) {
    std::unique_lock lock(processMutex_);
    return wake_.wait_until(lock, until, [this] { return exited_.load(); });
  }

 private:
  // Reaps the process; the pid stays ours until then, so kill never hits a stranger.
  void reap() {
    std::unique_lock lock(processMutex_);
    while (true) {
      auto r = process_.try_wait();
      if (!r || r->has_value()) break;
      if (stopWatching_) {
        (void)process_.wait();
        break;
      }
      wake_.wait_for(lock, 10ms);
    }
    exited_ = true;
    wake_.notify_all();
  }

  std::mutex processMutex_;
  std::condition_variable wake_;
  sys::Process process_;
  bool stopWatching_ = false;
  std::atomic<bool> exited_{false};
  fs::path folder_;
  controllerAccess access_;
  std::jthread waiter_;
  sys::PipeEnd input_;
  std::string text_;
  std::jthread feeder_;
  std::mutex closeMutex_;
  bool closed_ = false;
};

// Polls the controller until it answers 200, within 6 seconds in all.
std::expected<void, coreError> waitController(const context& ctx, runningCore& c, const std::string& path) {
  auto until = std::chrono::steady_clock::now() + 6s;
  context limited = ctx.child();
  controllerAccess access = c.controller();
  while (std::chrono::steady_clock::now() < until) {
    if (c.exited()) return std::unexpected(errCoreRejected());
    auto tryEnd = std::min(until, sys::deadline_in(1s));
    auto answer = access.client->get(limited, path, {{"Authorization", "Bearer " + access.secret}}, tryEnd, 0);
    if (answer && answer->status == 200 && std::chrono::steady_clock::now() < tryEnd && !c.exited()) return {};
    if (ctx.done()) return std::unexpected(errCoreNotStarted());
    auto pause = std::min(until, sys::deadline_in(30ms));
    if (c.waitExit(pause)) return std::unexpected(errCoreRejected());
  }
  return std::unexpected(errCoreNotStarted());
}

}  // namespace

std::expected<std::vector<std::uint16_t>, coreError> freePorts(std::size_t n, const std::set<std::uint16_t>& besides) {
  sys::LoopbackPortDraw draw(besides);
  std::vector<std::uint16_t> ports;
  while (ports.size() < n) {
    auto port = draw.next();
    if (!port) return std::unexpected(plain(port.error().text));
    ports.push_back(*port);
  }
  return ports;
}

std::expected<std::shared_ptr<core>, coreError> launchCore(const context& ctx, json::Object config,
                                                           const command& cmd) {
  std::string controller = textMember(config, "external-controller");
  std::string secret = textMember(config, "secret");
  if (controller.empty()) {
    // The listener ports were free when they were chosen and nothing holds them until the
    // core binds them, so the system could hand one out again here.
    auto port = freePorts(1, coreconfig::ListenerPorts(config));
    if (!port) return std::unexpected(port.error());
    tarvel::crypto::Bytes drawn(32);
    if (!tarvel::crypto::try_fill_random_bytes(drawn)) return std::unexpected(plain("no random bytes"));
    controller = "127.0.0.1:" + std::to_string(port->front());
    secret = hex(drawn);
    config.set("external-controller", controller);
    config.set("secret", secret);
  }
  if (auto prepared = prepareConfig(ctx, config, cmd.interfaceName); !prepared) {
    return std::unexpected(coreError{prepared.error().message + ": core rejected its configuration", true});
  }
  auto folder = makeFolder(cmd.dir);
  if (!folder) return std::unexpected(folder.error());
  auto removeFolder = [&] {
    std::error_code ec;
    fs::remove_all(*folder, ec);
  };
  std::string text = tarvel::json::compact_json(json::Value(config), {.sort_keys = true});

  sys::Command run;
  run.program = cmd.core;
  run.args = {"-d", folder->string(), "-f", "-"};
  run.env.push_back({"CLASH_CONFIG_STRING", std::string()});
  sys::SpawnOptions options;
  options.stdin_mode = sys::Stdio::Pipe;
  options.stdout_mode = sys::Stdio::Null;
  options.stderr_mode = sys::Stdio::Null;
  // The system ends the core with the probe, however the probe ends.
  options.kill_on_close = true;
  auto process = sys::spawn(run, options);
  if (!process) {
    removeFolder();
    return std::unexpected(plain(process.error().text()));
  }
  sys::PipeEnd in = process->take_stdin();

  controllerAccess access;
  access.base = "http://" + controller;
  access.address = controller;
  access.secret = secret;
  access.target = cmd.url.empty() ? tarvel::sys::outside_endpoints().delay_target : cmd.url;
  auto hp = splitHostPort(controller);
  std::string host = hp ? hp->host : std::string("127.0.0.1");
  if (hp && !sys::is_ip_literal(host)) {
    auto resolved = sys::resolve_host(host);
    if (resolved && !resolved->empty()) host = resolved->front();
  }
  access.client = std::make_shared<httpClient>(host, hp ? hp->port : 0, 256, 12s);
  auto started = std::make_shared<runningCore>(std::move(*process), *folder, access);
  if (!started->watch()) {
    started->close();
    return std::unexpected(plain("cannot start a thread"));
  }
  // Fed from a thread of its own: a core that stops reading must not hold up the probe;
  // closing the core kills it, which ends the write.
  started->feed(std::move(in), std::move(text));

  std::string path = "/version";
  if (const json::Value* proxies = member(config, "proxies"); proxies != nullptr && proxies->is_array()) {
    for (const json::Value& p : proxies->as_array()) {
      const json::Value* name = p.is_object() ? p.get("name") : nullptr;
      if (name != nullptr && name->is_string() && !name->as_string().empty()) {
        path = "/proxies/" + pathEscape(name->as_string());
        break;
      }
    }
  }
  if (!hp) {
    started->close();
    return std::unexpected(errCoreRejected());  // the readiness request cannot be built
  }
  if (auto ready = waitController(ctx, *started, path); !ready) {
    started->close();
    return std::unexpected(ready.error());
  }
  return started;
}

std::expected<std::shared_ptr<core>, coreError> startCore(const context& ctx, const json::Object* overrides,
                                                          const command& cmd) {
  json::Object config;
  config.push_back("mode", "rule");
  config.push_back("log-level", "silent");
  config.push_back("allow-lan", false);
  config.push_back("unified-delay", true);
  config.push_back("rules", json::Array{json::Value("MATCH,REJECT")});
  config.push_back("tun", json::Object{{"enable", false}});
  const json::Value* proxies = cmd.config ? cmd.config->find("proxies") : nullptr;
  config.push_back("proxies", proxies != nullptr ? *proxies : json::Value());
  if (overrides != nullptr) {
    for (const json::Member& m : *overrides) config.set(m.key, m.value);
  }
  return launchCore(ctx, std::move(config), cmd);
}

std::expected<usableCore, coreError> usable(const context& ctx, std::shared_ptr<core> current,
                                            std::chrono::steady_clock::time_point startedAt, const command& lastInit) {
  return usableAt(ctx, std::move(current), startedAt, lastInit, std::chrono::steady_clock::now());
}

std::expected<usableCore, coreError> usableAt(const context& ctx, std::shared_ptr<core> current,
                                              std::chrono::steady_clock::time_point startedAt, const command& lastInit,
                                              std::chrono::steady_clock::time_point now) {
  if (!current) return usableCore{nullptr, startedAt};
  if (!current->exited() && now - startedAt <= coreFreshFor) {
    return usableCore{std::move(current), startedAt};
  }
  current->close();
  auto fresh = startCore(ctx, nullptr, lastInit);
  if (!fresh) return std::unexpected(fresh.error());
  return usableCore{std::move(*fresh), std::chrono::steady_clock::now()};
}

}  // namespace probe
