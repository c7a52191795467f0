// A latency batch of 500 names through one test core, beside the same delay calls made
// one at a time: nodes per second for each. All names lead to one microsocks node and a
// loopback target.
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "probe/cores.h"
#include "probe/latency.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/loopback_http_server.h"

// Runs two comparisons of batch against single calls, the first with a target that answers at once
// and the second with a delayed one. Each starts its own test core from the same command, with
// only the URL changed.
int main() {
  using namespace std::chrono_literals;
  constexpr int kNodes = 500;
  auto node = tarvel::testing::start_microsocks();
  if (!node) {
    fmt::print(stderr, "microsocks did not start: {}\n", node.error());
    return 1;
  }
  tarvel::testing::LoopbackHttpServer target;
  probe::command init;
  init.op = "init";
  init.core = std::string(TARVEL_STAGE_DIR) + "/core/mihomo";
  init.url = target.url("/generate_204");
  tarvel::json::Array proxies;
  std::vector<std::string> names;
  for (int i = 0; i < kNodes; ++i) {
    // The batch and the single calls refer to a proxy by name, so names and proxies are filled
    // together.
    names.push_back(fmt::format("n{}", i));
    proxies.push_back(tarvel::json::Object{
        {"name", names.back()}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", node->port}});
  }
  init.config = tarvel::json::Object{{"proxies", std::move(proxies)}};
  probe::context ctx;
  auto core = probe::startCore(ctx, nullptr, init);
  if (!core) {
    fmt::print(stderr, "test core did not start: {}\n", core.error().message);
    return 1;
  }
  probe::controllerAccess access = (*core)->controller();

  int ok = 0;
  std::mutex m;
  auto start = std::chrono::steady_clock::now();
  probe::batch(ctx, names, access, probe::latencyTimeout, [&](const probe::event& e) {
    // The callback may be called from several workers at once, so the count is kept under a lock.
    std::lock_guard lock(m);
    ok += e.connection == "ok";
  });
  double batchSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  int okOneByOne = 0;
  start = std::chrono::steady_clock::now();
  for (const std::string& name : names) {
    // Uses the same core, target and timeout as the batch, so the two figures differ in how the
    // calls are arranged and not in what is asked.
    probe::event e = probe::probeDelay(ctx, *access.client, access.secret, name, access.target, probe::latencyTimeout);
    okOneByOne += e.connection == "ok";
  }
  double oneByOneSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (*core)->close();

  // With a target that answers after 200 ms, one worker's round of 36 names costs what
  // its slowest name costs, while one at a time costs the sum.
  constexpr int kSlow = 36;
  // Port 0 lets the system pick a free port, which is read back below for the URL.
  tarvel::sys::Listener slowListener = std::move(*tarvel::sys::Listener::bind("127.0.0.1", 0));
  // Each connection gets its own thread so that delayed answers overlap. A server that answered
  // one at a time would need 36 * 0.2 = 7.2 s even for the batch and would hide the difference.
  // The loop ends when accept fails.
  std::thread slowServer([&] {
    while (true) {
      auto c = slowListener.accept(tarvel::sys::no_deadline());
      if (!c) return;
      std::thread([s = std::move(*c)]() mutable {
        char buf[4096];
        (void)s.read_some(buf, sizeof buf, tarvel::sys::deadline_in(5s));
        std::this_thread::sleep_for(200ms);
        (void)s.write_all("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", tarvel::sys::deadline_in(5s));
      }).detach();
    }
  });
  // The target is part of the start command, so a new URL needs a second core.
  init.url = "http://127.0.0.1:" + std::to_string(slowListener.port()) + "/generate_204";
  auto slowCore = probe::startCore(ctx, nullptr, init);
  if (!slowCore) return 1;
  probe::controllerAccess slowAccess = (*slowCore)->controller();
  std::vector<std::string> slowNames(names.begin(), names.begin() + kSlow);
  start = std::chrono::steady_clock::now();
  // The events are ignored because only the elapsed time matters here.
  probe::batch(ctx, slowNames, slowAccess, probe::latencyTimeout, [](const probe::event&) {});
  double slowBatch = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  start = std::chrono::steady_clock::now();
  for (const std::string& name : slowNames) {
    (void)probe::probeDelay(ctx, *slowAccess.client, slowAccess.secret, name, slowAccess.target, probe::latencyTimeout);
  }
  double slowOneByOne = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (*slowCore)->close();
  // Has to come before the join: accept waits without a deadline, so the server thread would
  // otherwise never return.
  slowListener.shutdown();
  slowServer.join();

  // 500 nodes in 0.25 s print as 2000 nodes/s.
  fmt::print("latency batch of {} nodes: {:.0f} nodes/s ({} ok, {:.3f} s)\n", kNodes, kNodes / batchSeconds, ok,
             batchSeconds);
  fmt::print("baseline, one at a time:  {:.0f} nodes/s ({} ok, {:.3f} s)\n", kNodes / oneByOneSeconds, okOneByOne,
             oneByOneSeconds);
  fmt::print("batch speed-up: {:.1f}x\n", oneByOneSeconds / batchSeconds);
  fmt::print("{} nodes whose target answers after 200 ms: batch {:.3f} s, one at a time {:.3f} s\n", kSlow, slowBatch,
             slowOneByOne);
  // Success requires all 500 names to answer "ok" both ways, since a rate that includes failed
  // calls would not be comparable. The delayed-target part does not count towards the status,
  // except that its core has to start.
  return ok == kNodes && okOneByOne == kNodes ? 0 : 1;
}
