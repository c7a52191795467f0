/*
 * Checks escaping and delay measurement against outside parties: a Python process for the quoting
 * rules, and a scripted server on a local port that plays the controller. The single-call tests
 * build a client for that port, call `probeDelay` and compare the event with the scripted answer.
 * The batch test counts requests in flight on the server side, so the limit on parallel calls is
 * seen from outside `batch`. Several checks rest on wall-clock bounds, so the sleeps and the
 * limits beside them have to be changed together.
 */
#include "probe/latency.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "probe/scripted_server_test.h"

namespace probe {
namespace {

using namespace std::chrono_literals;
using testing::scriptedServer;

std::string reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Escaping, MatchesPythonQuoting) {
  std::vector<std::string> samples = {"plain", "a b/c", "x&y=z?#%", "~-._", "$&+,:;=@", "中文 节点", "tab\tnl\n",
                                      "http://127.0.0.1:80/generate_204?a=1&b=2 3"};
  // Single bytes from 1 to 253 in steps of 7, 37 samples. From 128 on they are not valid UTF-8, so
  // the quoting has to work byte by byte. Zero is left out because it separates the samples.
  for (int c = 1; c < 256; c += 7) samples.push_back(std::string(1, static_cast<char>(c)) + "z");
  // The last terminator leaves an empty piece, which `[:-1]` drops. Each sample gives one output
  // line, because a newline inside it is printed as %0A.
  std::string script = "import sys, urllib.parse\nfor line in sys.stdin.buffer.read().split(b'\\0')[:-1]:\n"
                       "    print(urllib.parse.quote(line, safe='$&+,:;=@~'), urllib.parse.quote_plus(line, safe='~'))\n";
  std::string input;
  for (const auto& s : samples) input += s + std::string(1, '\0');
  // A folder of this run's own: a second run beside this one must not share the files.
  std::string folder = ::testing::TempDir() + "/probe-escape-XXXXXX";
  // `mkdtemp` writes the chosen name into the string itself, so the paths below must be built
  // after it.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  std::string inputPath = folder + "/escape-input";
  std::ofstream(inputPath, std::ios::binary) << input;
  std::string scriptPath = folder + "/escape.py";
  std::string outputPath = folder + "/escape-output";
  std::ofstream(scriptPath) << script;
  ASSERT_EQ(std::system((std::string(TARVEL_PYTHON) + " " + scriptPath + " < " + inputPath + " > " + outputPath).c_str()), 0);
  std::ifstream result(outputPath, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  for (const auto& s : samples) {
    std::size_t eol = out.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    EXPECT_EQ(line, pathEscape(s) + " " + queryEscape(s)) << s;
  }
  std::filesystem::remove_all(folder);
}

TEST(ProbeDelay, ReadsTheControllerAnswer) {
  struct Case {
    const char* what;
    std::string answer;  // empty: no answer at all
    std::string connection;
    std::optional<std::int64_t> latency;
    std::string detail;
  } cases[] = {
      {"measured", reply(200, "{\"delay\":37}"), "ok", 37, "统一延迟 · http://t/x?a=1&b=2 3"},
      {"zero is a measurement", reply(200, "{\"Delay\":0}\n"), "ok", 0, "统一延迟 · http://t/x?a=1&b=2 3"},
      {"negative", reply(200, "{\"delay\":-1}"), "failed", std::nullopt, "本次测速未取得结果，可点击重测"},
      {"fractional", reply(200, "{\"delay\":1.5}"), "failed", std::nullopt, "本次测速未取得结果，可点击重测"},
      {"missing", reply(200, "{\"message\":\"x\"}"), "failed", std::nullopt, "本次测速未取得结果，可点击重测"},
      {"not JSON", reply(200, "delay"), "failed", std::nullopt, "本次测速未取得结果，可点击重测"},
      {"unknown proxy", reply(404, "{\"message\":\"Resource not found\"}"), "failed", std::nullopt,
       "本次测速未取得结果，可点击重测"},
      {"core's own time-out", reply(504, "{\"message\":\"Timeout\"}"), "failed", std::nullopt,
       "测速超时（10 秒），可点击重测"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"del\r\n6\r\nay\":9}\r\n0\r\n\r\n", "ok", 9,
       "统一延迟 · http://t/x?a=1&b=2 3"},
  };
  for (const Case& c : cases) {
    scriptedServer server([&](const std::string&) { return c.answer; });
    httpClient client("127.0.0.1", server.port(), 256, 12s);
    context ctx;
    event r = probeDelay(ctx, client, "sekret", "n 1/x", "http://t/x?a=1&b=2 3", 10000ms);
    EXPECT_EQ(r.kind, "result") << c.what;
    EXPECT_EQ(r.name, "n 1/x") << c.what;
    EXPECT_EQ(r.connection, c.connection) << c.what;
    EXPECT_EQ(r.latency, c.latency) << c.what;
    EXPECT_EQ(r.detail, c.detail) << c.what;
    auto heads = server.heads();
    ASSERT_EQ(heads.size(), 1u) << c.what;
    // The name's slash must become %2F or it would split the path; a space is %20 in the path but
    // + in the query.
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")),
              "GET /proxies/n%201%2Fx/delay?expected=204&timeout=10000&url=http%3A%2F%2Ft%2Fx%3Fa%3D1%26b%3D2+3 HTTP/1.1");
    EXPECT_NE(heads[0].find("\r\nAuthorization: Bearer sekret"), std::string::npos);
  }
}

TEST(ProbeDelay, NoAnswerWithinTheAllowanceIsATimeout) {
  scriptedServer server([](const std::string&) {
    std::this_thread::sleep_for(1500ms);
    return std::string();
  });
  httpClient client("127.0.0.1", server.port(), 256, 12s);
  context ctx;
  auto start = std::chrono::steady_clock::now();
  // 200 ms plus the 300 ms of grace ends the call at about 500 ms, well before the server's 1500
  // ms.
  event r = probeDelay(ctx, client, "s", "n", "http://t/", 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(r.connection, "failed");
  EXPECT_EQ(r.detail, "测速超时，可点击重测");

  // A refused connection is no time-out.
  std::uint16_t closedPort = 0;
  {
    // The server lives just long enough to yield a port number on which nothing listens after the
    // block.
    scriptedServer gone([](const std::string&) { return std::string(); });
    closedPort = gone.port();
  }
  httpClient refused("127.0.0.1", closedPort, 256, 12s);
  event r2 = probeDelay(ctx, refused, "s", "n", "http://t/", 200ms);
  EXPECT_EQ(r2.detail, "本次测速未取得结果，可点击重测");
}

TEST(Batch, MeasuresEveryNameInParallelAndStopsWhenCancelled) {
  std::atomic<int> inFlight{0};
  std::atomic<int> most{0};
  scriptedServer server([&](const std::string&) {
    int now = ++inFlight;
    // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop stops once
    // another thread has stored a value at least as large.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(200ms);
    --inFlight;
    return reply(200, "{\"delay\":5}");
  });
  controllerAccess access{std::make_shared<httpClient>("127.0.0.1", server.port(), 256, 12s), "", "", "s", "http://t/"};
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back(fmt::format("n{}", i));
  // A repeated name shows that duplicates are measured and reported one by one; hence the
  // multiset.
  names.push_back("n0");
  std::mutex m;
  std::multiset<std::string> seen;
  context ctx;
  auto start = std::chrono::steady_clock::now();
  batch(ctx, names, access, 10000ms, [&](const event& e) {
    std::lock_guard lock(m);
    seen.insert(e.name);
  });
  // 41 names of 200 ms each: two rounds, not 41 turns.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  EXPECT_EQ(seen, std::multiset<std::string>(names.begin(), names.end()));
  EXPECT_LE(most.load(), 36);
  // Only half the limit is demanded, which leaves room for threads that start late.
  EXPECT_GE(most.load(), 18);

  // Cancelled halfway: the measurements in flight are dropped, no more are started.
  context cancelled;
  // The cancel at 100 ms falls before the first reply at 200 ms, so no measurement can finish and
  // nothing may be written.
  std::thread cut([&] {
    std::this_thread::sleep_for(100ms);
    cancelled.cancel();
  });
  std::atomic<int> written{0};
  // The server still holds the heads of the first batch, so only the growth counts: at most one
  // request per worker.
  int before = static_cast<int>(server.heads().size());
  start = std::chrono::steady_clock::now();
  batch(cancelled, names, access, 10000ms, [&](const event&) { ++written; });
  cut.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(written.load(), 0);
  EXPECT_LE(static_cast<int>(server.heads().size()) - before, 36);
}

}  // namespace
}  // namespace probe
