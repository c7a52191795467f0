// Until test cores can be started, every start fails as a core that never answered.
#include <chrono>

#include "probe/cores.h"

namespace probe {

namespace {

std::int64_t elapsedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

coreError errCoreRejected() { return {"core rejected its configuration", true}; }
coreError errCoreNotStarted() { return {"core did not start", false}; }

std::expected<std::shared_ptr<core>, coreError> startCore(const context&, const json::Object*, const command&) {
  return std::unexpected(errCoreNotStarted());
}

std::expected<usableCore, coreError> usable(const context& ctx, std::shared_ptr<core> current,
                                            std::chrono::steady_clock::time_point startedAt, const command& lastInit) {
  if (!current) return usableCore{nullptr, startedAt};
  if (!current->exited() && std::chrono::steady_clock::now() - startedAt <= std::chrono::seconds(600)) {
    return usableCore{std::move(current), startedAt};
  }
  current->close();
  auto fresh = startCore(ctx, nullptr, lastInit);
  if (!fresh) return std::unexpected(fresh.error());
  return usableCore{std::move(*fresh), std::chrono::steady_clock::now()};
}

void latencyTask(const context& ctx, writer& out, std::shared_ptr<core>, command cmd) {
  auto start = std::chrono::steady_clock::now();
  event done;
  done.kind = "done";
  done.id = cmd.id;
  done.cancelled = ctx.done();
  done.elapsed_ms = elapsedSince(start);
  out.send(done);
}

void exitTask(const context& ctx, writer& out, command cmd) {
  auto start = std::chrono::steady_clock::now();
  auto started = startCore(ctx, nullptr, cmd);
  if (started) (*started)->close();
  if (!ctx.done()) {
    out.send(event::error(cmd.id, textExitsFailed));
    return;
  }
  event done;
  done.kind = "done";
  done.id = cmd.id;
  done.cancelled = true;
  done.elapsed_ms = elapsedSince(start);
  out.send(done);
}

void listenTask(const context& ctx, writer& out, listenerList&, command cmd) {
  auto started = startCore(ctx, cmd.config ? &*cmd.config : nullptr, cmd);
  if (started) (*started)->close();
  if (ctx.done()) return;
  out.send(event::error(cmd.id, !started && started.error().rejected ? textListenRejected : textListenFailed));
}

}  // namespace probe
