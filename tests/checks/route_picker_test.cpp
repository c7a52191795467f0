// The route picker's body through tarvel-checks session, over a scripted core and waits that
// return at once.
#include <gtest/gtest.h>

#include <sstream>

#include "common/json/reader.h"
#include "tests/helpers/child_process.h"

namespace tarvel::testing {
namespace {

// Runs the route picker in a child process against scripted delays and compares its waits, its
// selections, its log and the state it reports. A test passes JSON members to run_picker, which
// puts them into one command, feeds that to the session on standard input and returns the value of
// the answer. Each inner list of "rounds" holds the delays of a, b and c in milliseconds, with
// null for no answer; "monitor" scripts the checks between full rounds.
json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

// The value of one run_route_picker command with three candidates a, b, c of route R.
json::Value run_picker(const std::string& script) {
  TempDir home;
  // The script is spliced in as raw JSON after the spec, so it must be bare members without outer
  // braces. Candidates and paths are matched by position: c stands for C1 then C2. The newline
  // ends the command.
  std::string command = R"({"op":"run_route_picker","spec":{"route":"R","group":"tarvel-1-pick",)"
                        R"("candidates":["a","b","c"],"paths":[["A"],["B"],["C1","C2"]]},)" +
                        script + "}\n";
  RunResult run = run_command({"env", "TARVEL_HOME=" + home.path(), std::string(TARVEL_TOOLS_DIR) + "/tarvel-checks",
                               "session"},
                              command, std::chrono::seconds(30));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    // The session may print other lines too; an answer is recognised by "ok" being its first key.
    if (!line.starts_with("{\"ok\"")) continue;
    json::Value answer = parsed(line);
    // EXPECT is used because gtest's ASSERT macros cannot return from a function that returns a
    // value. Callers therefore check is_object() before reading members.
    EXPECT_EQ(*answer.get("ok"), json::Value(true)) << line;
    return answer.get("value") != nullptr ? *answer.get("value") : json::Value();
  }
  ADD_FAILURE() << run.output;
  return json::Value();
}

std::vector<double> seconds_of(const json::Value& waits) {
  std::vector<double> out;
  for (const json::Value& w : waits.as_array()) out.push_back(w.as_double());
  return out;
}

struct PickCase {
  const char* name;
  const char* script;
  const char* selections;
  const char* log;
  // Index into the candidates, 0 for a; an empty optional would expect null.
  std::optional<std::uint64_t> current;
};

TEST(RoutePicker, SelectionRule) {
  // A switch needs a gain of at least 20 % and at least 30 ms over the current member, for the
  // same candidate in two qualifying rounds. From 200 ms, 165 saves 35 ms but only 17.5 %, so it
  // fails; 160 saves 40 ms and exactly 20 %, so it passes. From 100 ms, 75 saves 25 % but only 25
  // ms, so it fails.
  const PickCase cases[] = {
      {"lowest index among equal best", R"("rounds":[[180,150,150]])", R"([["tarvel-1-pick","b"]])",
       R"([["INFO","链路 R：选用 B（150 ms）"]])", 1},
      {"less than 20 % faster keeps", R"("rounds":[[200,300,400],[200,165,400],[200,165,400]])",
       R"([["tarvel-1-pick","a"]])", R"([["INFO","链路 R：选用 A（200 ms）"]])", 0},
      {"20 % and 30 ms faster switches after two rounds",
       R"("rounds":[[200,300,400],[200,160,400],[200,160,400]])", R"([["tarvel-1-pick","a"],["tarvel-1-pick","b"]])",
       R"([["INFO","链路 R：选用 A（200 ms）"],["INFO","链路 R：改走 B（160 ms），原路径 A 200 ms"]])", 1},
      {"exactly 20 % and exactly 30 ms faster qualifies",
       R"("rounds":[[150,300,400],[150,120,400],[150,120,400]])", R"([["tarvel-1-pick","a"],["tarvel-1-pick","b"]])",
       R"([["INFO","链路 R：选用 A（150 ms）"],["INFO","链路 R：改走 B（120 ms），原路径 A 150 ms"]])", 1},
      {"one qualifying round does not switch", R"("rounds":[[200,300,400],[200,160,400]])",
       R"([["tarvel-1-pick","a"]])", R"([["INFO","链路 R：选用 A（200 ms）"]])", 0},
      {"20 % but only 25 ms faster keeps", R"("rounds":[[100,300,400],[100,75,400],[100,75,400]])",
       R"([["tarvel-1-pick","a"]])", R"([["INFO","链路 R：选用 A（100 ms）"]])", 0},
      {"a silent current member switches at once", R"("rounds":[[100,300,500],[null,450,400]])",
       R"([["tarvel-1-pick","a"],["tarvel-1-pick","c"]])",
       R"([["INFO","链路 R：选用 A（100 ms）"],["INFO","链路 R：改走 C1 → C2（400 ms），原路径 A无响应"]])", 2},
      {"another qualifying member restarts the count",
       R"("rounds":[[200,300,400],[200,160,400],[200,300,150],[200,160,400]])", R"([["tarvel-1-pick","a"]])",
       R"([["INFO","链路 R：选用 A（200 ms）"]])", 0},
      {"a silent round keeps the pending count",
       R"("rounds":[[200,300,400],[200,160,400],[null,null,null],[200,160,400]])",
       R"([["tarvel-1-pick","a"],["tarvel-1-pick","b"]])",
       R"([["INFO","链路 R：选用 A（200 ms）"],["WARNING","链路 R：可变节点的所有路径均无响应"],)"
       R"(["INFO","链路 R：改走 B（160 ms），原路径 A 200 ms"]])",
       1},
      {"a refused selection leaves no current member and selects again later",
       R"("rounds":[[120,300,400],[130,300,400]],"select_fails":[1])", R"([["tarvel-1-pick","a"]])",
       R"([["WARNING","链路 R：无法切换可变节点：内核未接受代理策略。"],["INFO","链路 R：选用 A（130 ms）"]])", 0},
  };
  for (const PickCase& c : cases) {
    // Adds the case name to failures, since all cases share the same assertion lines. A failed
    // ASSERT ends the whole test, so later cases do not run.
    SCOPED_TRACE(c.name);
    json::Value value = run_picker(c.script);
    ASSERT_TRUE(value.is_object());
    EXPECT_EQ(*value.get("selections"), parsed(c.selections));
    // The whole log is compared in order, so an extra or repeated message fails as well.
    EXPECT_EQ(*value.get("log"), parsed(c.log));
    const json::Value* route = value.get("picks")->get("R");
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(*route->get("current"), c.current ? json::Value(*c.current) : json::Value());
  }
}

TEST(RoutePicker, NobodyAnsweringBacksOff) {
  json::Value value = run_picker(R"("rounds":[[null,null,null],[null,null,null],[null,null,null],[null,null,null],)"
                                 R"([null,null,null]])");
  ASSERT_TRUE(value.is_object());
  // Six waits surround five rounds: 3 s before the first, then 5, 10, 20, 30 and 30 s after each
  // silent one, so the delay stops growing at 30 s.
  EXPECT_EQ(seconds_of(*value.get("waits")), (std::vector<double>{3, 5, 10, 20, 30, 30}));
  EXPECT_EQ(*value.get("selections"), parsed("[]"));
  const json::Value& log = *value.get("log");
  ASSERT_EQ(log.as_array().size(), 5u);
  for (const json::Value& line : log.as_array()) {
    EXPECT_EQ(line, parsed(R"(["WARNING","链路 R：可变节点的所有路径均无响应"])"));
  }
  const json::Value* route = value.get("picks")->get("R");
  EXPECT_EQ(*route->get("current"), json::Value());
  EXPECT_EQ(*route->get("paths"), parsed(R"([{"path":["A"],"delay":null},{"path":["B"],"delay":null},)"
                                         R"({"path":["C1","C2"],"delay":null}])"));
  // The time of the check is recorded even when nobody answered; the bound only shows that it is a
  // plausible count of seconds since the Unix epoch.
  EXPECT_GT(route->get("checked_at")->as_double(), 1.6e9);
}

// The first round picks a at 200 ms. Checks 201 to 210 lead to the second round, then 211 and null
// lead to the third. That uses up all twelve monitor entries, so the next check gets no answer.
TEST(RoutePicker, MonitoringWatchesTheCurrentMemberOnly) {
  // Ten good checks, then a full round; a check without answer starts a full round at once.
  json::Value value =
      run_picker(R"("rounds":[[200,300,400],[210,300,400],[220,300,400]],)"
                 R"("monitor":[201,202,203,204,205,206,207,208,209,210,211,null])");
  ASSERT_TRUE(value.is_object());
  // 3 s, ten checks, a full round, two checks (the second silent), a full round, one
  // silent check, then the script ends.
  std::vector<double> waits(14, 30);
  // Full rounds add no wait here: 1 initial wait, 10 checks, 2 checks and 1 last check make 14.
  waits[0] = 3;
  EXPECT_EQ(seconds_of(*value.get("waits")), waits);
  // The last check gave no answer: the current member's delay of the last round is gone.
  EXPECT_EQ(*value.get("picks")->get("R")->get("paths"),
            parsed(R"([{"path":["A"],"delay":null},{"path":["B"],"delay":300},{"path":["C1","C2"],"delay":400}])"));
}

}  // namespace
}  // namespace tarvel::testing
