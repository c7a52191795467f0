/*
 * Runs the real sampler cycle on scripted replies and a clock the test moves, without a core or
 * any waiting. Script owns a TrafficState, runs one cycle per call and returns the report left in
 * the state, while some tests call build_traffic_report or add_history_entry directly. State
 * carries over between calls on one Script, so their order is part of each test. The cycle still
 * subtracts real time elapsed since the reply, so measured times and rates are compared with a
 * tolerance.
 */
#include "desktop/checks/traffic_sampler.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/settings/service_catalog.h"

namespace tarvel::checks {
namespace {

// The text must be valid JSON, since the result is dereferenced at once.
json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

// The second route has no name on purpose, to exercise the "None" key. Chains refer to routes by
// position: tarvel-1 is counted under R and tarvel-2 under the nameless one.
const json::Array& two_routes() {
  static const json::Array routes = parse(R"([{"name": "R", "port": 7001}, {"port": 7002}])").as_array();
  return routes;
}

// Taken from the service catalogue, so the tests follow a change of its domains; the catalogue's
// list must not be empty.
std::string claude_host() { return settings::claude_service_domains().front(); }

// A Claude connection in a browser, on route 1 unless other chains are given.
json::Value web_connection(std::string id, std::uint64_t up, std::uint64_t down, std::string chains = R"(["tarvel-1"])",
                           std::string process = "chrome.exe") {
  // The start time is the same in every call, so two samples with the same id and process differ
  // only in their byte counters, as one continuing connection would.
  json::Object metadata{{"sniffHost", claude_host()}, {"process", process}, {"inboundName", "tarvel-smart"}};
  return json::Value(json::Object{{"id", id},
                                  {"start", "2026-12-27T10:00:00Z"},
                                  {"upload", json::Value::u64(up)},
                                  {"download", json::Value::u64(down)},
                                  {"chains", parse(chains)},
                                  {"metadata", json::Value(std::move(metadata))}});
}

json::Value reply(std::uint64_t up, std::uint64_t down, json::Array connections) {
  return json::Value(json::Object{{"uploadTotal", json::Value::u64(up)},
                                  {"downloadTotal", json::Value::u64(down)},
                                  {"connections", json::Value(std::move(connections))}});
}

// Added to the script's clock to make the wall time, so both move in step: clock 100 is wall time
// 1700000100.
constexpr double kWallOffset = 1700000000;

// A sampler over scripted replies and a clock that the test moves.
struct Script {
  std::shared_ptr<TrafficState> state = std::make_shared<TrafficState>();
  double clock_now = 100;
  std::deque<std::optional<json::Value>> replies;
  // Called in the middle of a cycle, after the inputs were copied and before the commit, to play
  // the part of another thread changing the state.
  std::function<void()> during_fetch;

  Script() {
    state->endpoint = settings::ControllerEndpoint{"s", std::uint16_t{9090}};
    state->routes = std::make_shared<const json::Array>(two_routes());
    state->last_demand = clock_now;
  }

  // One cycle with the page still asking; the clock moves a second after it.
  std::optional<json::Value> cycle(std::optional<json::Value> answer) {
    replies.push_back(std::move(answer));
    // Renewing the demand on each call keeps the five-second limit from ending the sampler,
    // whatever a test does to the clock.
    state->last_demand = clock_now;
    ConnectionsFetch fetch = [this](const settings::ControllerEndpoint&)
        -> std::expected<core::ConnectionsReading, settings::AppError> {
      // The sampler does not hold the state's mutex here, so the hook may lock it. Calling the
      // hook under that lock would deadlock.
      if (during_fetch) during_fetch();
      std::optional<json::Value> next = std::move(replies.front());
      replies.pop_front();
      // An empty answer stands for a failed reading, which the cycle commits as a missing report.
      if (!next) return std::unexpected(settings::AppError::internal("无法读取内核的当前连接。"));
      // Start and finish are stamped with the real steady clock just before returning, so the age
      // the cycle subtracts is close to zero but not exactly zero.
      auto now = std::chrono::steady_clock::now();
      return core::ConnectionsReading{now, now, std::make_shared<const json::Value>(std::move(*next))};
    };
    EXPECT_TRUE(run_traffic_sampler_cycle(
        *state, [this] { return clock_now; }, [](std::uint32_t) { return std::optional<std::uint64_t>(4096); }, fetch,
        [this] { return kWallOffset + clock_now; }));
    clock_now += 1;
    // Returns a copy of the stored report, so it stays valid when later cycles replace the one in
    // the state.
    std::lock_guard lock(state->mutex);
    return state->last_report;
  }
};

// A sample's time is the moved clock less the real time since its reply came, which a loaded
// machine stretches by some milliseconds; a rate is right to within 5 %.
void expect_rate(const json::Value& rate, double expected) {
  // A fatal failure here leaves only this helper, and the calling test goes on. The tolerance
  // scales with the expected value, so an expected 0 would allow no deviation.
  ASSERT_TRUE(rate.is_number()) << json::py_json_dumps(rate, {});
  EXPECT_NEAR(rate.as_double(), expected, expected * 0.05);
}

TEST(TrafficSampler, TotalsGiveRatesFromTheSecondReportAndNotAcrossACounterThatWentBack) {
  Script s;
  std::optional<json::Value> first = s.cycle(reply(100, 1000, {}));
  ASSERT_TRUE(first);
  // The first report has no earlier totals to measure against, so its rates are null and not 0.
  EXPECT_TRUE(first->get("upload_rate")->is_null());
  EXPECT_TRUE(first->get("download_rate")->is_null());
  EXPECT_EQ(*first->get("memory_bytes"), json::Value(4096));
  EXPECT_NEAR(first->get("sample_time")->as_double(), 100.0, 0.05);

  std::optional<json::Value> second = s.cycle(reply(300, 1500, {}));
  // Upload grew from 100 to 300 and download from 1000 to 1500 over one second of script time.
  expect_rate(*second->get("upload_rate"), 200.0);
  expect_rate(*second->get("download_rate"), 500.0);

  // A restarted core counts from zero again: no rate for that cycle, then measuring again.
  std::optional<json::Value> restarted = s.cycle(reply(10, 20, {}));
  EXPECT_TRUE(restarted->get("upload_rate")->is_null());
  // The restarted report had no rates but was still stored as the new baseline, so download is
  // measured from 20 to 40.
  std::optional<json::Value> after = s.cycle(reply(20, 40, {}));
  expect_rate(*after->get("download_rate"), 20.0);

  // A failed reading drops the report and the totals; the next good one has no rates.
  EXPECT_FALSE(s.cycle(std::nullopt));
  // A negative total makes the whole reply unusable, which ends in the same state as a reading
  // that failed.
  EXPECT_FALSE(s.cycle(parse(R"({"uploadTotal": -1, "downloadTotal": 5})")));
  EXPECT_TRUE(s.cycle(reply(30, 50, {}))->get("upload_rate")->is_null());
}

TEST(TrafficSampler, CountsByEntryRouteAndServiceWithFourHostsAtMost) {
  json::Array connections;
  // Even numbers enter through the smart inbound and odd ones through the route's own port, three
  // each, while the shared chain puts all six on route R.
  for (int i = 0; i < 6; ++i) {
    json::Object metadata{{"host", std::to_string(i) + ".chatgpt.com"}, {"process", "chrome.exe"},
                          {"inboundName", i % 2 == 0 ? "tarvel-smart" : "tarvel-1"}};
    connections.push_back(json::Object{{"id", std::to_string(i)}, {"chains", json::Array{"tarvel-1"}},
                                       {"metadata", json::Value(std::move(metadata))}});
  }
  connections.push_back(json::Object{{"id", "x"}, {"chains", json::Array{"tarvel-2"}}, {"metadata", json::Object{{"type", "TUN"}}}});
  // Without metadata this one counts as entry "other", and DIRECT is no route. The entry counts
  // therefore add up to 8 and the route counts to 7.
  connections.push_back(json::Object{{"id", "y"}, {"chains", json::Array{"DIRECT"}}});
  std::optional<TrafficCycle> cycle = build_traffic_report(reply(1, 2, connections), two_routes(), 5, 1700000000.5);
  ASSERT_TRUE(cycle);
  const json::Value& report = cycle->report;
  EXPECT_EQ(*report.get("connections_by_entry"), parse(R"({"smart": 3, "port": 3, "tun": 1, "other": 1})"));
  // Every route is listed at 0 first; a route without a name is "None".
  EXPECT_EQ(*report.get("connections_by_route"), parse(R"({"R": 6, "None": 1})"));
  const json::Value* openai = report.get("ai_services_by_route")->get("R")->get("openai");
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(*openai->get("count"), json::Value(6));
  // The fifth and sixth hosts are in the count of 6 but not in the list, which stops at the first
  // four.
  EXPECT_EQ(*openai->get("hosts"), parse(R"(["0.chatgpt.com", "1.chatgpt.com", "2.chatgpt.com", "3.chatgpt.com"])"));
  EXPECT_EQ(*report.get("claude"), parse(R"({"observed_at": 1700000000.5})"));

  // A reply without a connection list gives null counts. The null list further down counts as
  // empty and gives zeros.
  std::optional<TrafficCycle> bare = build_traffic_report(parse(R"({"uploadTotal": 1, "downloadTotal": 2})"), two_routes(), 5, 1);
  ASSERT_TRUE(bare);
  for (const char* key : {"connections_by_entry", "connections_by_route", "ai_services_by_route", "claude"}) {
    EXPECT_TRUE(bare->report.get(key)->is_null()) << key;
  }
  std::optional<TrafficCycle> none_listed =
      build_traffic_report(parse(R"({"uploadTotal": 1, "downloadTotal": 2.5, "connections": null})"), two_routes(), 5, 1);
  EXPECT_EQ(*none_listed->report.get("connections_by_route"), parse(R"({"R": 0, "None": 0})"));
  // The total keeps the fractional form it had in the reply.
  EXPECT_EQ(*none_listed->report.get("download_total"), json::Value(2.5));
}

TEST(TrafficSampler, ClaudeConnectionsGoToTheirClientKindOrAreLeftOut) {
  struct Case {
    const char* name;
    json::Value metadata;
    const char* chains;
    const char* bucket;  // nullptr: in no bucket
    bool rejected;
  };
  std::string host = claude_host();
  auto meta = [&](json::Object extra) {
    json::Object m{{"sniffHost", host}};
    for (auto& [k, v] : extra) m.set(k, v);
    return json::Value(std::move(m));
  };
  // The desktop cases differ only in path: a known program in a known folder is "desktop", while
  // another program in such a folder is "other". The cases without a bucket cover each early
  // return of the sorting.
  const Case cases[] = {
      {"browser", meta({{"process", "chrome.exe"}}), R"(["tarvel-1"])", "web", false},
      {"desktop app in its folder", meta({{"processPath", "C:\\Users\\u\\AppData\\Local\\AnthropicClaude\\app-1\\Claude.exe"}}),
       R"(["tarvel-1"])", "desktop", false},
      {"desktop app on Linux", meta({{"processPath", "/opt/Claude/Claude"}}), R"(["tarvel-1"])", "desktop", false},
      {"desktop label elsewhere", meta({{"processPath", "D:\\tools\\claude\\other.exe"}}), R"(["tarvel-1"])", "other", false},
      {"inner connection", meta({{"process", "chrome.exe"}, {"type", "Inner"}}), R"(["tarvel-1"])", nullptr, false},
      {"the probe helper", meta({{"process", "tarvel-probe.exe"}}), R"(["tarvel-1"])", nullptr, false},
      {"the installer", meta({{"process", "Claude Setup.exe"}}), R"(["tarvel-1"])", nullptr, false},
      {"rejected", meta({{"process", "chrome.exe"}}), R"(["REJECT-DROP"])", nullptr, true},
  };
  for (const Case& c : cases) {
    json::Array connections{json::Object{{"id", "a"}, {"chains", parse(c.chains)}, {"upload", 5}, {"download", 7},
                                         {"metadata", c.metadata}}};
    // A fresh sampler for each case, so no rejection or sample from an earlier case can show up.
    Script s;
    std::optional<json::Value> report = s.cycle(reply(1, 1, connections));
    ASSERT_TRUE(report) << c.name;
    const json::Value* clients = report->get("claude")->get("clients");
    ASSERT_NE(clients, nullptr) << c.name;
    EXPECT_EQ(*clients->get("rejected"), json::Value(c.rejected ? 1 : 0)) << c.name;
    // Checks all four kinds, so a connection landing in a wrong bucket fails as well as one that
    // is missing.
    for (const char* kind : {"web", "cli", "desktop", "other"}) {
      bool here = c.bucket != nullptr && std::string_view(kind) == c.bucket;
      EXPECT_EQ(*clients->get(kind)->get("active"), json::Value(here ? 1 : 0)) << c.name << " " << kind;
    }
    // Left out of the Claude part, the connection still counts on its route.
    if (!c.rejected) {
      EXPECT_EQ(*report->get("connections_by_route")->get("R"), json::Value(1)) << c.name;
    }
  }
}

TEST(TrafficSampler, ClientBucketsMeasureRatesAndMarkBlankIdsPartial) {
  Script s;
  std::optional<json::Value> first = s.cycle(reply(1, 1, {web_connection("a", 100, 1000), web_connection("d", 1, 1, R"(["DIRECT"])")}));
  const json::Value& web = *first->get("claude")->get("clients")->get("web");
  // Comparing the whole object also proves that keys are absent: a kind with connections but no
  // earlier sample has no rates and no "partial". The upload is 100 + 1 and the download 1000 + 1.
  EXPECT_EQ(web, parse(R"({"active": 2, "routes": {"R": 1}, "direct": 1, "unknown": 0, "upload": 101, "download": 1001})"));
  // A kind without connections measures 0 from the first sample.
  const json::Value& cli = *first->get("claude")->get("clients")->get("cli");
  // No connections means a known rate of 0, but the byte sum is null because there is nothing to
  // add up.
  EXPECT_EQ(*cli.get("upload_rate"), json::Value(0.0));
  EXPECT_TRUE(cli.get("upload")->is_null());

  std::optional<json::Value> second =
      s.cycle(reply(2, 2, {web_connection("a", 300, 1500), web_connection("d", 1, 1, R"(["DIRECT"])"), web_connection(" ", 9, 9)}));
  // The blank id is counted, but its kind gets no rates for this sample.
  const json::Value& web2 = *second->get("claude")->get("clients")->get("web");
  EXPECT_EQ(*web2.get("active"), json::Value(3));
  // The blank id's bytes are included: 300 + 1 + 9.
  EXPECT_EQ(*web2.get("upload"), json::Value(310));
  // A null pointer means the key is missing, which differs from a key holding null.
  EXPECT_EQ(web2.get("upload_rate"), nullptr);
  // A sample without web rates still adds its history entry.
  EXPECT_EQ(second->get("claude")->get("history")->as_array().size(), 2u);
}

TEST(TrafficSampler, AClientKindsRateIsItsConnectionsGrowthOverTheSecondBetweenSamples) {
  Script s;
  s.cycle(reply(1, 1, {web_connection("a", 100, 1000)}));
  std::optional<json::Value> report = s.cycle(reply(2, 2, {web_connection("a", 300, 1500)}));
  const json::Value& web = *report->get("claude")->get("clients")->get("web");
  // Stops here when the rate is missing, since the next check dereferences it.
  ASSERT_NE(web.get("upload_rate"), nullptr) << json::py_json_dumps(web, {});
  expect_rate(*web.get("upload_rate"), 200.0);
  expect_rate(*web.get("download_rate"), 500.0);
  EXPECT_EQ(web.get("partial"), nullptr);
  // Index 0 of an entry is its time; the kinds follow in the order web, cli, desktop, other.
  const json::Array& entry = report->get("claude")->get("history")->as_array().back().as_array();
  EXPECT_TRUE(entry[1].is_array());  // web measured
  EXPECT_TRUE(entry[2].is_array());  // cli idle: 0
}

TEST(TrafficSampler, RejectionsAreRememberedForAMinuteOfObservedTime) {
  Script s;
  std::optional<json::Value> report = s.cycle(reply(1, 1, {web_connection("r", 1, 1, R"(["REJECT"])")}));
  const json::Value* last = report->get("claude")->get("last_rejection");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(*last->get("count"), json::Value(1));
  double at = last->get("at")->as_double();
  // This sample has no rejection of its own, so what it shows is the one remembered from a second
  // earlier.
  EXPECT_NE(s.cycle(reply(2, 2, {}))->get("claude")->get("last_rejection"), nullptr);
  {
    std::lock_guard lock(s.state->mutex);
    // The next cycle runs two seconds after the rejection, so its age comes to about 63 seconds,
    // past the limit of 60.
    s.state->last_rejection->at = at - 61;  // as if the rejection was seen over a minute ago
  }
  EXPECT_EQ(s.cycle(reply(3, 3, {}))->get("claude")->get("last_rejection"), nullptr);
}

TEST(TrafficSampler, HistoryIsEmptiedWhenObservedTimeGoesBackAndReplacedWhenEqual) {
  // The second element is a mark. New entries carry 9, which tells a replaced entry from a kept
  // one with the same time.
  auto entry = [](double t, int mark) { return json::Value(json::Array{json::Value(t), mark, nullptr, nullptr, nullptr}); };
  auto times = [](const std::deque<json::Value>& history) {
    std::vector<std::pair<double, std::int64_t>> out;
    for (const json::Value& e : history) out.emplace_back(e.as_array()[0].as_double(), static_cast<std::int64_t>(e.as_array()[1].as_u64()));
    return out;
  };
  using Times = std::vector<std::pair<double, std::int64_t>>;
  // At 71.5 the entry at 10 is 61.5 seconds old and goes, while the one at 40 is 31.5 old and
  // stays. At 70 the entry at 10 is exactly 60 old and stays.
  struct Case {
    const char* name;
    Times before;
    double t;
    Times after;
  } cases[] = {
      {"appended", {{10, 1}, {11, 2}}, 12, {{10, 1}, {11, 2}, {12, 9}}},
      {"equal time replaces the newest", {{10, 1}, {11, 2}}, 11, {{10, 1}, {11, 9}}},
      {"time went back", {{10, 1}, {11, 2}}, 5, {{5, 9}}},
      {"older than a minute dropped", {{10, 1}, {40, 2}, {71, 3}}, 71.5, {{40, 2}, {71, 3}, {71.5, 9}}},
      {"exactly a minute kept", {{10, 1}}, 70, {{10, 1}, {70, 9}}},
  };
  for (const Case& c : cases) {
    std::deque<json::Value> history;
    for (const auto& [t, mark] : c.before) history.push_back(entry(t, static_cast<int>(mark)));
    add_history_entry(history, entry(c.t, 9));
    EXPECT_EQ(times(history), c.after) << c.name;
  }

  // Through the sampler: a wall clock set back empties the history of the Claude part.
  Script s;
  s.cycle(reply(1, 1, {}));
  s.cycle(reply(2, 2, {}));
  ASSERT_EQ(s.state->history.size(), 2u);
  // Both clocks go back, because the wall time is made from this one. Only the entry of the next
  // cycle is then left in the history.
  s.clock_now -= 3600;
  std::optional<json::Value> report = s.cycle(reply(3, 3, {}));
  EXPECT_EQ(s.state->history.size(), 1u);
  EXPECT_EQ(report->get("claude")->get("history")->as_array().size(), 1u);
}

TEST(TrafficSampler, ACycleDuringAChangeIsDroppedOrLosesItsClaudePart) {
  Script routes_change;
  // The routes keep their content and only the generation moves, which alone must cost the report
  // its Claude part.
  routes_change.during_fetch = [&] {
    std::lock_guard lock(routes_change.state->mutex);
    routes_change.state->route_generation += 1;
  };
  std::optional<json::Value> report = routes_change.cycle(reply(1, 1, {web_connection("a", 1, 1)}));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->get("claude")->is_null());
  EXPECT_EQ(*report->get("upload_total"), json::Value(1));
  // The next cycle copies the new generation at its start, so nothing differs at the commit and
  // the Claude part is back.
  routes_change.during_fetch = nullptr;
  EXPECT_TRUE(routes_change.cycle(reply(2, 2, {}))->get("claude")->is_object());

  Script endpoint_change;
  endpoint_change.during_fetch = [&] {
    std::lock_guard lock(endpoint_change.state->mutex);
    endpoint_change.state->endpoint = settings::ControllerEndpoint{"s", std::uint16_t{9091}};
  };
  // The reply came from the endpoint in use when the cycle began, so it is dropped, and as nothing
  // was stored before, there is no report at all.
  EXPECT_FALSE(endpoint_change.cycle(reply(1, 1, {})));
}

TEST(TrafficSampler, EndsFiveSecondsAfterTheLastDemandOrWithoutAnEndpoint) {
  auto state = std::make_shared<TrafficState>();
  state->endpoint = settings::ControllerEndpoint{"s", std::uint16_t{9090}};
  state->running = true;
  state->last_demand = 10;
  // Fails the test if it is called: the decision to end has to come before the fetch.
  ConnectionsFetch never = [](const settings::ControllerEndpoint&)
      -> std::expected<core::ConnectionsReading, settings::AppError> {
    ADD_FAILURE() << "no fetch after the end";
    return std::unexpected(settings::AppError::internal("x"));
  };
  // 15 - 10 is exactly 5 seconds, so this pins the limit as inclusive. The empty probe is never
  // reached.
  EXPECT_FALSE(run_traffic_sampler_cycle(*state, [] { return 15.0; }, nullptr, never, wall_clock_seconds));
  EXPECT_FALSE(state->running);

  state->running = true;
  state->endpoint.reset();
  // Only half a second has passed since the last demand, so the missing endpoint alone must end
  // the sampler.
  EXPECT_FALSE(run_traffic_sampler_cycle(*state, [] { return 10.5; }, nullptr, never, wall_clock_seconds));
  EXPECT_FALSE(state->running);
}

}  // namespace
}  // namespace tarvel::checks
