// Single-node listeners: the caller's whole configuration plus a canary, kept running
// until the probe ends.
#include "probe/exits.h"

namespace probe {

using namespace std::chrono_literals;

namespace {

std::expected<std::shared_ptr<core>, coreError> listenCore(const context& ctx, const command& cmd) {
  json::Object config = cmd.config ? *cmd.config : json::Object();
  auto port = freePorts(1);
  if (!port) return std::unexpected(port.error());
  json::Array listeners;
  // The caller's listeners are kept and the canary is added behind them; a `listeners` member that
  // is no array is replaced.
  if (const json::Value* own = config.find("listeners"); own != nullptr && own->is_array()) listeners = own->as_array();
  std::string canary = "127.0.0.1:" + std::to_string(port->front());
  listeners.push_back(json::Object{{"name", "tarvel-probe-canary"}, {"type", "mixed"}, {"listen", "127.0.0.1"},
                                   {"port", port->front()}, {"udp", false}, {"proxy", "DIRECT"}});
  config.set("listeners", std::move(listeners));
  auto started = launchCore(ctx, std::move(config), cmd);
  if (!started) return started;
  std::shared_ptr<core> c = std::move(*started);
  std::string controller = c->controller().address;
  // The caller's own port is waited for only once the canary has passed, and only when it is above
  // 0. Each wait is given its own 4 s.
  bool ready = waitRouting(ctx, canary, controller, 4s) &&
               (cmd.port <= 0 || waitListener(ctx, "127.0.0.1:" + std::to_string(cmd.port), 4s));
  if (!ready) {
    c->close();
    return std::unexpected(errCoreNotStarted());
  }
  return c;
}

}  // namespace

void listenTask(const context& ctx, writer& out, listenerList& listeners, command cmd) {
  auto started = listenCore(ctx, cmd);
  if (!started) {
    // A start cut short by the cancel is not reported as a failure.
    if (!ctx.done()) out.send(event::error(cmd.id, started.error().rejected ? textListenRejected : textListenFailed));
    return;
  }
  {
    std::lock_guard lock(listeners.mutex);
    // The list keeps the core from here on, and the loop closes it at the end. It is entered
    // before `ready` goes out.
    listeners.cores.push_back(*started);
  }
  event ready;
  ready.kind = "ready";
  ready.id = cmd.id;
  out.send(ready);
}

}  // namespace probe
