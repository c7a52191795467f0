// Client rate measurement through tarvel-checks session: two or more samples of connections
// and what each kind's rates, the counters and the history entry make of them.
#include <gtest/gtest.h>

#include <sstream>

#include "common/json/reader.h"
#include "tests/helpers/child_process.h"

namespace tarvel::testing {
namespace {

json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

json::Value rates_of(const std::string& steps) {
  TempDir home;
  RunResult run = run_command({"env", "TARVEL_HOME=" + home.path(), std::string(TARVEL_TOOLS_DIR) + "/tarvel-checks",
                               "session"},
                              R"({"op":"compute_client_rates","steps":)" + steps + "}\n", std::chrono::seconds(30));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("{\"ok\"")) continue;
    json::Value answer = parsed(line);
    EXPECT_EQ(*answer.get("ok"), json::Value(true)) << line;
    return answer.get("value") != nullptr ? *answer.get("value") : json::Value();
  }
  ADD_FAILURE() << run.output;
  return json::Value();
}

// A cli connection (kind 1) with its byte counters.
std::string cli(const std::string& id, int up, int down) {
  return R"({"id":")" + id + R"(","kind":1,"start":"2026-01-01T00:00:00Z","chains":["tarvel-1-exit"],"upload":)" +
         std::to_string(up) + R"(,"download":)" + std::to_string(down) + "}";
}

const json::Value& step(const json::Value& value, std::size_t i) { return value.as_array().at(i); }

TEST(ClientRates, GrowthBetweenTwoSamples) {
  json::Value value = rates_of("[{\"u\":10,\"t\":1000,\"request_wall\":999.9,\"connections\":[" + cli("a", 100, 1000) +
                               "]},{\"u\":11,\"t\":1001,\"request_wall\":1000.9,\"connections\":[" +
                               cli("a", 300, 1500) + "," + cli("a", 300, 1500) + "]}]");
  ASSERT_TRUE(value.is_array());
  // The first sample has nothing to compare with: idle kinds measure 0, cli nothing.
  EXPECT_EQ(*step(value, 0).get("entry"), parsed("[1000.0,[0,0],null,[0,0],[0,0]]"));
  // The repeated id counts once: 200 up and 500 down in one second.
  EXPECT_EQ(*step(value, 1).get("rates")->get("cli"),
            parsed(R"({"upload_rate":200.0,"download_rate":500.0,"partial":false})"));
  EXPECT_EQ(*step(value, 1).get("entry"), parsed("[1001.0,[0,0],[200,500],[0,0],[0,0]]"));
}

TEST(ClientRates, ConnectionsThatCannotBeCompared) {
  struct Case {
    const char* name;
    std::string second;  // the second sample, one second after the first with connection a (100, 1000)
    const char* cli_rates;
    const char* counters;
  };
  const std::string at = R"("u":11,"t":1001,"request_wall":1000.9,"connections":)";
  const Case cases[] = {
      {"counters that went back", "{" + at + "[" + cli("a", 50, 900) + "]}",
       R"({"upload_rate":null,"download_rate":null,"partial":false})",
       R"({"before_previous":0,"kind_changed":0,"rebuilt":0,"regressed":1})"},
      {"the same id with other counts in one list", "{" + at + "[" + cli("a", 300, 1500) + "," + cli("a", 301, 1500) + "]}",
       R"({"upload_rate":null,"download_rate":null,"partial":false})",
       R"({"before_previous":0,"kind_changed":0,"rebuilt":0,"regressed":0})"},
      {"an older connection the first sample did not see, beside a measured one",
       "{" + at + "[" + cli("a", 300, 1500) + "," + cli("b", 5, 5) + "]}",
       R"({"upload_rate":200.0,"download_rate":500.0,"partial":true})",
       R"({"before_previous":1,"kind_changed":0,"rebuilt":0,"regressed":0})"},
      {"a dt of 3 s", R"({"u":13,"t":1003,"request_wall":1002.9,"connections":[)" + cli("a", 300, 1500) + "]}",
       R"({"upload_rate":null,"download_rate":null,"partial":false})",
       R"({"before_previous":0,"kind_changed":0,"rebuilt":0,"regressed":0})"},
      {"an observed time that disagrees with dt",
       R"({"u":11,"t":1001.6,"request_wall":1000.9,"connections":[)" + cli("a", 300, 1500) + "]}",
       R"({"upload_rate":null,"download_rate":null,"partial":false})",
       R"({"before_previous":0,"kind_changed":0,"rebuilt":0,"regressed":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value value =
        rates_of("[{\"u\":10,\"t\":1000,\"request_wall\":999.9,\"connections\":[" + cli("a", 100, 1000) + "]}," +
                 c.second + "]");
    ASSERT_TRUE(value.is_array());
    EXPECT_EQ(*step(value, 1).get("rates")->get("cli"), parsed(c.cli_rates));
    EXPECT_EQ(*step(value, 1).get("counters"), parsed(c.counters));
    // Kinds without connections measure 0 whatever happened to cli.
    EXPECT_EQ(*step(value, 1).get("rates")->get("web"),
              parsed(R"({"upload_rate":0.0,"download_rate":0.0,"partial":false})"));
  }
}

TEST(ClientRates, HistoryCellsRoundHalvesAwayAndMarkPartial) {
  // 1 byte up and 3 down over 2 s: 0.5 and 1.5 per second; n, older than the first sample
  // and unseen by it, leaves web's rates partial.
  json::Value value = rates_of(
      R"([{"u":10,"t":1000,"request_wall":999.9,"connections":[{"id":"w","kind":0,"upload":0,"download":0}]},)"
      R"({"u":12,"t":1002,"request_wall":1001.9,"connections":[{"id":"w","kind":0,"upload":1,"download":3},)"
      R"({"id":"n","kind":0,"upload":1,"download":1,"start":"1970-01-01T00:00:00Z"}]}])");
  ASSERT_TRUE(value.is_array());
  EXPECT_EQ(*step(value, 1).get("entry"), parsed("[1002.0,[1,2,1],[0,0],[0,0],[0,0]]"));
}

}  // namespace
}  // namespace tarvel::testing
