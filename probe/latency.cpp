// The test task: delay calls of the core's controller, up to 36 at a time.
#include <atomic>
#include <thread>

#include "common/json/reader.h"
#include "common/sync/named_thread.h"
#include "coreconfig/settings.h"
#include "probe/cores.h"
#include "probe/latency.h"

namespace probe {

using namespace std::chrono_literals;

namespace {

// The `delay` member when it is a whole number of 0 or more.
std::optional<std::int64_t> delayOf(const std::string& body) {
  auto parsed = tarvel::json::parse_json_text(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* delay = nullptr;
  // There is no early exit, so when the member occurs twice the last one counts. The match ignores
  // case: `Delay` is read like `delay`.
  for (const json::Member& m : parsed->as_object()) {
    if (coreconfig::foldEqual(m.key, "delay")) delay = &m.value;
  }
  if (delay == nullptr) return std::nullopt;
  // The bound keeps the cast from wrapping to a negative number. 37 passes here; -1 and 1.5 match
  // neither branch and give no value.
  if (delay->is_u64() && delay->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(delay->as_u64());
  }
  if (delay->is_i64() && delay->as_i64() >= 0) return delay->as_i64();
  return std::nullopt;
}

}  // namespace

// Starts from a complete failure event, so each early return hands back something that can be sent
// as it is.
event probeDelay(const context& ctx, httpClient& client, const std::string& secret, const std::string& name,
                 const std::string& target, std::chrono::milliseconds timeout) {
  event result;
  result.kind = "result";
  result.name = name;
  result.connection = "failed";
  result.detail = std::string(textNoResult);
  std::string query = "expected=204&timeout=" + std::to_string(timeout.count()) + "&url=" + queryEscape(target);
  std::string path = "/proxies/" + pathEscape(name) + "/delay?" + query;
  // The controller is told `timeout` in the query and the local deadline lies 300 ms later, so its
  // own 504 can still arrive: 10000 ms there, 10300 ms here.
  auto allowance = std::chrono::steady_clock::now() + timeout + 300ms;
  context limited = ctx.child();
  auto answer = client.get(limited, path, {{"Authorization", "Bearer " + secret}}, allowance, 4096);
  if (!answer) {
    // The clock tells a time-out from other failures: a refused connection returns before the
    // deadline and keeps the general text, as does a cancelled call.
    if (!ctx.done() && std::chrono::steady_clock::now() >= allowance) result.detail = std::string(textTimedOut);
    return result;
  }
  if (answer->status == 200) {
    if (auto delay = delayOf(answer->body)) {
      result.connection = "ok";
      result.latency = *delay;
      result.detail = "统一延迟 · " + target;
    }
  } else if (answer->status == 504) {
    result.detail = "测速超时（" + std::to_string(timeout.count() / 1000) + " 秒），可点击重测";
  }
  return result;
}

// Blocks until its workers are done. `write` may be called from several threads at once and must
// do its own locking.
void batch(const context& ctx, const std::vector<std::string>& names, const controllerAccess& access,
           std::chrono::milliseconds timeout, const std::function<void(const event&)>& write) {
  if (!access.client) {
    // A core without a controller cannot measure: every name fails.
    for (const std::string& name : names) {
      if (ctx.done()) return;
      event r;
      r.kind = "result";
      r.name = name;
      r.connection = "failed";
      r.detail = std::string(textNoResult);
      write(r);
    }
    return;
  }
  std::size_t workers = std::min<std::size_t>(names.size(), maxLatencyWorkers);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    while (!ctx.done()) {
      // Each index is handed out once, so a name listed twice is measured twice.
      std::size_t i = next.fetch_add(1);
      if (i >= names.size()) return;
      event r = probeDelay(ctx, *access.client, access.secret, names[i], access.target, timeout);
      // A measurement that ends after the cancel is dropped, since its failure may come from the
      // cancel itself.
      if (ctx.done()) return;
      write(r);
    }
  };
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < workers; ++i) {
    auto thread = tarvel::sync::spawn_named("latency-worker", work);
    if (!thread) break;  // fewer workers then
    threads.push_back(std::move(*thread));
  }
  if (threads.empty() && workers > 0) work();
  // `work` refers to locals of this call, so the threads must end before it returns.
  for (auto& t : threads) t.join();
}

void latencyTask(const context& ctx, writer& out, std::shared_ptr<core> testCore, command cmd) {
  auto start = std::chrono::steady_clock::now();
  controllerAccess access = testCore ? testCore->controller() : controllerAccess{};
  batch(ctx, cmd.names, access, latencyTimeout, [&](const event& r) {
    event e = r;
    e.id = cmd.id;
    out.send(e);
  });
  // `batch` has joined its workers by now, so this event follows the results.
  out.send(event::done(cmd.id, start, ctx.done()));
}

}  // namespace probe
