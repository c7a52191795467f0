// Test knobs of the stand-in core, for the tests of the programs that drive it: forced
// answers, the configurations received and a count of requests per path.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/json/compact.h"
#include "tests/helpers/core_process.h"
#include "tests/testcore/common.h"
#include "tarvel/test_hooks.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;

#if TARVEL_TEST_HOOKS
// Drives the core program through a JSON knob file named in an environment variable, then compares
// HTTP answers, a dump file and a count file with what the knobs asked for. The variable is set
// before the core starts and stays set for the scope of its ScopedEnv. While a core runs, the
// knobs are replaced by writing a neighbouring file and renaming it over the old one.
// TARVEL_TEST_HOOKS decides which tests are built: with it the knobs must take effect, without it
// they must do nothing.
TEST(CoreKnobs, ForcedAnswersDumpsAndCounts) {
  TempDir dir;
  std::string knobs = dir.path() + "/knobs.json", dump = dir.path() + "/dump.txt", counts = dir.path() + "/counts.json";
  // A status key may name a method, as "GET /connections" does, or only a path: "/proxies/g"
  // answers both the GET and the PUT below. Its value is a bare status, or an object that sets the
  // body too.
  write_text(knobs, json::compact_json(json::Object{{"status", json::Object{{"PUT /configs", 200},
                                                                            {"GET /connections", 500},
                                                                            {"/proxies/g", json::Object{{"status", 200}, {"body", R"({"x":1})"}}}}},
                                                    {"dump", dump},
                                                    {"counts", counts}},
                                       {}));
  ScopedEnv env("TARVEL_TESTCORE_KNOBS", knobs);
  json::Object cfg = parse_object(R"({"log-level":"info","rules":["MATCH,DIRECT"],
    "proxy-groups":[{"name":"g","type":"select","proxies":["DIRECT"]}]})");
  auto core = CoreProcess::start(cfg);
  ASSERT_TRUE(core) << core.error();
  // The start configuration as it came in on standard input.
  auto started = json::parse_json_text(read_text(dump));
  // This has to hold before the next line, which dereferences the result of get() without a check.
  ASSERT_TRUE(started && started->is_object()) << read_text(dump);
  EXPECT_EQ(*started->get("rules"), json::Value(json::Array{"MATCH,DIRECT"}));

  std::string reload = json::compact_json(json::Object{{"payload", "rules:\n- MATCH,REJECT\n"}}, {});
  // A null reply means the body is not compared, as for GET /version, which no knob forces.
  struct Call {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* reply;
  } calls[] = {
      {"GET", "/connections", "", 500, R"({"message":"forced by a test knob"})"},
      {"PUT", "/configs?force=false", reload, 200, R"({"message":"forced by a test knob"})"},
      {"GET", "/proxies/g", "", 200, R"({"x":1})"},
      {"PUT", "/proxies/g", R"({"name":"DIRECT"})", 200, R"({"x":1})"},
      {"GET", "/version", "", 200, nullptr},
  };
  for (const auto& c : calls) {
    auto r = core->request(c.method, c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    if (c.reply) {
      EXPECT_EQ(r->body, c.reply) << c.method << " " << c.path;
    }
  }
  auto counted = json::parse_json_text(read_text(counts));
  ASSERT_TRUE(counted) << read_text(counts);
  // Requests are counted by method and path without the query, so "/configs?force=false" adds to
  // "PUT /configs". Forced answers count as well.
  EXPECT_EQ(*counted->get("GET /connections"), json::Value(1));
  EXPECT_EQ(*counted->get("PUT /configs"), json::Value(1));
  EXPECT_EQ(*counted->get("PUT /proxies/g"), json::Value(1));
  // The table sends GET /version once, so a count of 2 needs at least one sent outside it; the
  // bound leaves room for more.
  EXPECT_GE(counted->get("GET /version")->as_u64(), 2u);

  // Knobs change while the core runs: with the forced answers gone the reload happens.
  write_text(knobs + ".new", json::compact_json(json::Object{{"dump", dump}}, {}));
  // A rename within one folder replaces the file in a single step, so the core cannot read
  // half-written knobs.
  std::filesystem::rename(knobs + ".new", knobs);
  EXPECT_EQ(core->request("GET", "/connections")->status, 200);
  EXPECT_EQ(core->request("PUT", "/configs?force=false", reload)->status, 204);
  // Exact equality shows that the dump was replaced, not appended to, and that it holds the
  // payload text without the JSON around it.
  EXPECT_EQ(read_text(dump), "rules:\n- MATCH,REJECT\n");
}

TEST(CoreKnobs, ControllerDelayHoldsEveryRequestWhileItIsSet) {
  TempDir dir;
  std::string knobs = dir.path() + "/knobs.json";
  write_text(knobs, R"({"controller_delay_ms": 400})");
  ScopedEnv env("TARVEL_TESTCORE_KNOBS", knobs);
  auto core = CoreProcess::start(parse_object(R"({"log-level":"info","rules":["MATCH,DIRECT"]})"));
  ASSERT_TRUE(core) << core.error();
  // Times one whole request on the steady clock, which changes to the system time do not move.
  auto took = [&] {
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(core->request("GET", "/version")->status, 200);
    return std::chrono::steady_clock::now() - begun;
  };
  EXPECT_GE(took(), 400ms);
  // An object without the delay key ends the delay for the core that is already running.
  write_text(knobs + ".new", "{}");
  std::filesystem::rename(knobs + ".new", knobs);
  EXPECT_LT(took(), 400ms);
}

TEST(CoreKnobs, UnusableKnobFileStopsTheStart) {
  TempDir dir;
  // "[1]" is valid JSON but not an object, and "soon" is neither a status number nor an object
  // with one.
  for (const char* content : {"", "[1]", R"({"status":{"GET /version":"soon"}})"}) {
    write_text(dir.path() + "/knobs.json", content);
    ScopedEnv env("TARVEL_TESTCORE_KNOBS", dir.path() + "/knobs.json");
    auto r = run_command({core_program(), "-d", dir.path(), "-f", "-", "-t"}, "{}", 10s);
    EXPECT_NE(r.exit_code, 0) << content;
    EXPECT_NE(r.output.find("level=error msg=\"test knobs: "), std::string::npos) << r.output;
  }
  // Control run: the same arguments and input must succeed here, so the refusals above come from
  // the knob file.
  ScopedEnv off("TARVEL_TESTCORE_KNOBS", "");
  EXPECT_EQ(run_command({core_program(), "-d", dir.path(), "-f", "-", "-t"}, "{}", 10s).exit_code, 0);
}
#else
// Without the test hooks the core reads no knob file at all: an unusable one stops nothing,
// and a usable one receives no configuration.
TEST(CoreKnobs, ABuildWithoutTheHooksReadsNone) {
  TempDir dir;
  const std::string dump = dir.path() + "/dump.txt";
  // The first content would stop a core that reads knobs, the second would make it write the dump.
  // The explicit std::string gives both list elements one type.
  for (std::string content : {std::string("[1]"), json::compact_json(json::Object{{"dump", dump}}, {})}) {
    write_text(dir.path() + "/knobs.json", content);
    ScopedEnv env("TARVEL_TESTCORE_KNOBS", dir.path() + "/knobs.json");
    auto r = run_command({core_program(), "-d", dir.path(), "-f", "-", "-t"}, R"({"secret":"s3cret"})", 10s);
    EXPECT_EQ(r.exit_code, 0) << content << r.output;
    EXPECT_FALSE(std::filesystem::exists(dump)) << content;
  }
}
#endif

}  // namespace
}  // namespace tarvel::testing
