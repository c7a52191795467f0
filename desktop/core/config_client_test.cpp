/*
 * Runs the client against fake probes whose reply is a Python expression over the request r, and
 * counts process starts and received lines to tell what reached the probe. The cases cover
 * remembered answers, error replies, probes that answer wrongly, late, partly or not at all, and a
 * probe killed between calls. Each client borrows its fake by reference through the program
 * callback; the fake is declared first, so it outlives the client.
 */
#include "desktop/core/config_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/json/reader.h"
#include "desktop/core/fake_probe_test.h"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeProbe;
using testing::kEcho;

json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

TEST(ConfigClient, IdenticalRequestsAreAnsweredOnceAndTheCacheKeepsSixteen) {
  FakeProbe probe(kEcho);
  ConfigClient client([&] { return probe.program(); });
  json::Value settings = parse(R"({"nodes": {"a": {"x": 1, "y": 2}}, "routes": []})");
  auto first = client.request("build", settings, {{"device", json::Value("TarvelTun")}});
  ASSERT_TRUE(first) << first.error().message;
  // The echo expression returns the settings it was sent, so equality shows that they arrived
  // unaltered.
  EXPECT_EQ(*first->get("config")->get("s"), settings);
  auto second = client.request("build", settings, {{"device", json::Value("TarvelTun")}});
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // One start and one line after two requests: the second was answered from memory.
  EXPECT_EQ(probe.starts(), 1);
  EXPECT_EQ(probe.lines(), 1);

  // The line: compact, UTF-8 kept, id last; the cached text is the line without the id.
  json::Value line = parse(probe.last_line());
  const json::Object& members = line.as_object();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "op");
  EXPECT_EQ(members[1].key, "settings");
  EXPECT_EQ(members[2].key, "device");
  EXPECT_EQ(members[3].key, "id");
  // No value in this request holds a space, so one found here could come only from the separators.
  EXPECT_EQ(probe.last_line().find(' '), std::string::npos);
  // A UUID written with its hyphens has 36 characters.
  EXPECT_EQ(members[3].value.as_string().size(), 36u);

  // Member order makes another request.
  json::Value reordered = parse(R"({"nodes": {"a": {"y": 2, "x": 1}}, "routes": []})");
  ASSERT_TRUE(client.request("build", reordered, {{"device", json::Value("TarvelTun")}}));
  EXPECT_EQ(probe.lines(), 2);

  // Sixteen further requests push the first one out; the last sixteen stay.
  json::Value base = parse(R"({"n": 0})");
  // Two answers are held at this point. The one for n=0 makes three and n=13 makes sixteen; n=14
  // and n=15 then push out the two older ones, and n=16 pushes out n=0.
  ASSERT_TRUE(client.request("build", base, {}));
  for (int i = 1; i <= 16; ++i) ASSERT_TRUE(client.request("build", parse("{\"n\": " + std::to_string(i) + "}"), {}));
  int before = probe.lines();
  ASSERT_TRUE(client.request("build", parse(R"({"n": 16})"), {}));
  EXPECT_EQ(probe.lines(), before);
  // No longer remembered, so it costs exactly one more line, on the same running probe.
  ASSERT_TRUE(client.request("build", base, {}));
  EXPECT_EQ(probe.lines(), before + 1);
  EXPECT_EQ(probe.starts(), 1);
}

TEST(ConfigClient, ErrorRepliesGiveTheirDetailAndAreCached) {
  // A non-empty text is passed on as it is. The empty text, 0 and None count as no detail and give
  // the general message, while a list is written out as text.
  struct Case {
    const char* detail;  // Python expression
    std::string message;
  } cases[] = {
      {R"("节点无效")", "节点无效"},
      {R"("")", std::string(kProbeFailed)},
      {"0", std::string(kProbeFailed)},
      {"None", std::string(kProbeFailed)},
      {"[1, \"é\"]", "[1, \"\\u00e9\"]"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case has its own fake and client, so neither the counts nor the remembered answers
    // carry over.
    FakeProbe probe(std::string(R"(json.dumps({"kind": "error", "id": r["id"], "detail": )") + c.detail + "})");
    ConfigClient client([&] { return probe.program(); });
    for (int i = 0; i < 2; ++i) {
      auto reply = client.request("build", json::Value(n), {});
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code, settings::ErrorCode::action_refused);
      EXPECT_EQ(reply.error().message, c.message);
    }
    // Two failing requests but one line: an error reply is remembered like any other.
    EXPECT_EQ(probe.lines(), 1) << c.detail;
    ++n;
  }
}

TEST(ConfigClient, FaultyProbesAndTheirTexts) {
  {
    // The fixed id cannot equal the random UUID of the request.
    FakeProbe probe(R"(json.dumps({"kind": "config", "id": "another", "config": 1}))");
    ConfigClient client([&] { return probe.program(); });
    auto reply = client.request("build", json::Value(1), {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), AppError::refused(std::string(kProbeMismatch)));
    // The mismatch emptied the slot, so the next request needs a new probe. Two starts for two
    // requests also show that a mismatch is not retried.
    EXPECT_FALSE(client.probe_pid());
    ASSERT_FALSE(client.request("build", json::Value(2), {}));
    EXPECT_EQ(probe.starts(), 2);
  }
  {
    // A line that is not JSON has no id to compare and is reported as a mismatch, not as a parse
    // error.
    FakeProbe probe("'not json'");
    ConfigClient client([&] { return probe.program(); });
    EXPECT_EQ(client.request("build", json::Value(1), {}).error().message, kProbeMismatch);
  }
  {
    FakeProbe probe(kEcho, 1);  // exits at every line: two attempts, two starts
    ConfigClient client([&] { return probe.program(); });
    auto reply = client.request("build", json::Value(1), {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), AppError::refused(std::string(kProbeExited)));
    EXPECT_EQ(probe.starts(), 2);
  }
  {
    FakeProbe probe("None");
    // No reply comes from this probe, so the short timeout replaces the default ten seconds to
    // keep the test quick.
    ConfigClient client([&] { return probe.program(); }, 300ms);
    auto start = std::chrono::steady_clock::now();
    auto reply = client.request("build", json::Value(1), {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), AppError::refused(std::string(kProbeTimeout)));
    // A lower bound alone: how much later the call returns depends on the machine's load.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_FALSE(client.probe_pid());
  }
  {
    // The path names no regular file, so the request is refused before a process is started.
    ConfigClient client([] { return fs::path("/nonexistent/tarvel-probe"); });
    auto reply = client.request("build", json::Value(1), {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), AppError::refused(std::string(kProbeMissing)));
  }
}

TEST(ConfigClient, AFinalLineWithoutItsLineEndIsAReplyOnlyWhenWhole) {
  {
    // A whole reply, then the probe ends before its line end.
    FakeProbe probe(
        R"((sys.stdout.write(json.dumps({"kind": "config", "id": r["id"], "config": 1})), sys.stdout.flush(),)"
        R"( os._exit(0)))");
    ConfigClient client([&] { return probe.program(); });
    auto reply = client.request("build", json::Value(1), {});
    ASSERT_TRUE(reply) << reply.error().message;
    // A single start proves that the unterminated line was taken as the reply and the request was
    // not sent again.
    EXPECT_EQ(probe.starts(), 1);
  }
  {
    // Half a reply, then the end: the probe died while answering, so the request goes to a
    // new probe once, and fails as a probe gone when that one dies the same way.
    FakeProbe probe(R"((sys.stdout.write('{"kind": "config", "id": "' + r["id"][:5]), sys.stdout.flush(), os._exit(0)))");
    ConfigClient client([&] { return probe.program(); });
    auto reply = client.request("build", json::Value(1), {});
    ASSERT_FALSE(reply);
    // The cut-off text is dropped by the reader, so the error is that of an ended probe, not a
    // mismatch.
    EXPECT_EQ(reply.error(), AppError::refused(std::string(kProbeExited)));
    EXPECT_EQ(probe.starts(), 2);
    EXPECT_FALSE(client.probe_pid());
  }
  {
    // The first probe dies half-way through its reply; the second answers the same line.
    FakeProbe probe(
        R"((sys.stdout.write('{"kind": "config", "id": "' + r["id"][:5]), sys.stdout.flush(), os._exit(0)))"
        R"( if open(os.path.join(here, "starts")).read().count("\n") == 1 else )" +
        std::string(kEcho));
    // The fake chooses by the number of recorded starts: with one it writes half a reply and
    // exits, with two it echoes.
    ConfigClient client([&] { return probe.program(); });
    auto reply = client.request("build", json::Value(1), {});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(probe.starts(), 2);
    // Both probes got the line. It is built once before the attempts, so the second reply carries
    // the id the client expects.
    EXPECT_EQ(probe.lines(), 2);
  }
}

TEST(ConfigClient, AProbeKilledBetweenCallsIsReplaced) {
  FakeProbe probe(kEcho);
  ConfigClient client([&] { return probe.program(); });
  ASSERT_TRUE(client.request("build", json::Value(1), {}));
  auto first = client.probe_pid();
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(static_cast<pid_t>(*first), SIGKILL), 0);
  // The signal is delivered asynchronously; the pause gives the process time to end, so that the
  // status check before the next write can notice it.
  std::this_thread::sleep_for(100ms);
  // A different value from the first request, as the same one would be answered from memory and
  // never touch the dead probe.
  auto reply = client.request("build", json::Value(2), {});
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_TRUE(client.probe_pid());
  EXPECT_NE(*client.probe_pid(), *first);
  EXPECT_EQ(probe.starts(), 2);
}

}  // namespace
}  // namespace tarvel::core
