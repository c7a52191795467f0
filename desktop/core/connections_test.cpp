/*
 * Checks the rows built from a reply on parsed JSON alone, and the shared cache against a local
 * server that plays back scripted answers. The cache belongs to the process and the answers are
 * used up in order, so the steps of the cache test depend on each other. The number of requests
 * the server saw tells whether a call was served from the cache. An added or dropped request
 * shifts every answer after it.
 */
#include "desktop/core/connections.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "tests/helpers/scripted_http_server.h"

namespace tarvel::core {
namespace {

// Bad JSON is reported as a failure together with its text, and the test goes on with null instead
// of dereferencing an error.
json::Value parse(std::string_view text) {
  auto v = json::parse_json_text(text);
  if (!v) ADD_FAILURE() << v.error().message() << " in " << text;
  return v ? *v : json::Value();
}

// Content-Length is counted from the body, since the client refuses a reply whose body is shorter
// than the header says.
std::string reply_with(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST(InspectConnections, RowsFiltersSortAndCut) {
  // The port `abc` cannot be read, so the smart entry below must show the default, 7900.
  json::Value settings = parse(R"({"routes": [{"name": "R1", "port": 7890}, {"name": "", "port": 7891}],
                                   "smart_routing": {"port": "abc"}})");
  // The entries cover different gaps: a1 has an empty `host` and an upload of 0, b2 has only a
  // path for its process, c3 has no start, and the bare 7 is not an object.
  json::Value reply = parse(R"({"uploadTotal": 5, "downloadTotal": 0, "connections": [
    {"id": "a1", "metadata": {"host": "", "sniffHost": "s.example", "destinationPort": 443, "network": "tcp",
                              "process": "Chrome.EXE.exe", "inboundName": "tarvel-1"},
     "chains": ["n", "tarvel-1-exit"], "rule": "InName", "upload": 0, "download": 12, "start": "2025-03-01T00:00:01Z"},
    {"id": "b2", "metadata": {"destinationIP": "1.2.3.4", "processPath": "C:\\x\\codex.exe", "inboundName": "tarvel-smart"},
     "chains": ["DIRECT"], "start": "2025-03-01T00:00:03Z"},
    {"id": "c3", "metadata": {"host": "h", "inboundName": "guard-in-1"}, "chains": ["tarvel-2-exit"]},
    7]})");
  json::Value view = inspect_connections(reply, settings, std::nullopt, std::nullopt, std::nullopt);
  // The bare 7 is counted too and becomes the row with the empty id.
  EXPECT_EQ(*view.get("total"), json::Value(4));
  EXPECT_EQ(*view.get("upload_total"), json::Value(5));
  // The reply's 0 comes back as null.
  EXPECT_TRUE(view.get("download_total")->is_null());
  const json::Array& rows = view.get("connections")->as_array();
  ASSERT_EQ(rows.size(), 4u);
  // Newest first; rows without a start keep their order at the end.
  EXPECT_EQ(*rows[0].get("id"), json::Value("b2"));
  EXPECT_EQ(*rows[1].get("id"), json::Value("a1"));
  EXPECT_EQ(*rows[2].get("id"), json::Value("c3"));
  EXPECT_EQ(*rows[3].get("id"), json::Value(""));
  // Inbound `tarvel-1` leads to the first route's port, 7890, and `tarvel-1-exit` in the chains to
  // its name, R1. The port turns from a number into text, and the start into seconds since 1970.
  EXPECT_EQ(rows[1], parse(R"({"id": "a1", "host": "s.example", "client": "浏览器", "port": "443", "network": "TCP",
      "process": "Chrome.EXE.exe", "entry": {"kind": "port", "name": "固定端口 7890"},
      "outcome": {"kind": "route", "name": "R1"}, "rule": "未命中规则，走默认去向", "upload": null, "download": 12,
      "start": 1740787201.0})"));
  EXPECT_EQ(*rows[0].get("entry"), parse(R"({"kind": "smart", "name": "智能分流 7900"})"));
  EXPECT_EQ(*rows[0].get("process"), json::Value("codex.exe"));
  EXPECT_EQ(*rows[0].get("host"), json::Value("1.2.3.4"));
  EXPECT_EQ(*rows[2].get("entry"), parse(R"({"kind": "tun", "name": "系统熔断接管"})"));

  struct Filter {
    std::optional<std::string_view> route, service, query;
    std::vector<std::string> ids;
  } filters[] = {
      {"R1", std::nullopt, std::nullopt, {"a1"}},
      {"", std::nullopt, std::nullopt, {"c3"}},  // an empty route name is still a filter
      {std::nullopt, "ChatGPT", std::nullopt, {"b2"}},
      {std::nullopt, std::nullopt, "  CHROME ", {"a1"}},
      {std::nullopt, std::nullopt, "   ", {"b2", "a1", "c3", ""}},
      {std::nullopt, std::nullopt, "直连", {"b2"}},
  };
  for (const auto& f : filters) {
    json::Value filtered = inspect_connections(reply, settings, f.route, f.service, f.query);
    std::vector<std::string> ids;
    for (const auto& row : filtered.get("connections")->as_array()) ids.push_back(row.get("id")->as_string());
    // The ids are compared in order, so each filter also checks the sort.
    EXPECT_EQ(ids, f.ids) << f.route.value_or("-") << "/" << f.service.value_or("-") << "/" << f.query.value_or("-");
  }
}

TEST(InspectConnections, SevenHundredMatchesShowFiveHundredNewestFirst) {
  json::Array list;
  // Starts grow with the index, so newest first means highest id first. 699 is not a multiple of 7
  // and therefore has a start.
  for (int i = 0; i < 700; ++i) {
    json::Object c{{"id", json::Value(std::to_string(i))}, {"chains", json::Value(json::Array{json::Value("DIRECT")})}};
    // Every seventh entry, 100 of the 700, gets no start. That leaves 600 with one, more than the
    // 500 rows shown.
    if (i % 7 != 0) c.push_back("start", json::Value(fmt::format("2025-03-01T00:{:02}:{:02}Z", i / 60, i % 60)));
    list.emplace_back(std::move(c));
  }
  // Null settings are accepted: there are then no routes to name, and the default port applies.
  json::Value view = inspect_connections(json::Value(json::Object{{"connections", json::Value(std::move(list))}}),
                                         json::Value(), std::nullopt, std::nullopt, std::nullopt);
  // Counts all matches, not just the rows that are returned.
  EXPECT_EQ(*view.get("matched"), json::Value(700));
  const json::Array& rows = view.get("connections")->as_array();
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(*rows[0].get("id"), json::Value("699"));
  EXPECT_EQ(*rows[1].get("id"), json::Value("698"));
  // The hundred without a start (every seventh) would sort last and fall past the cut.
  for (const json::Value& row : rows) EXPECT_FALSE(row.get("start")->is_null());

  // Where they fit, the rows without a start come last, in the core's order.
  json::Array few;
  // The two kinds alternate, so a sort that reorders equal rows or puts missing starts first would
  // show. An empty text here means that no `start` is added.
  for (auto [id, start] : {std::pair{"n1", ""}, {"s1", "2025-03-01T00:00:01Z"}, {"n2", ""}, {"s2", "2025-03-01T00:00:02Z"}}) {
    json::Object c{{"id", json::Value(id)}, {"chains", json::Value(json::Array{json::Value("DIRECT")})}};
    if (*start) c.push_back("start", json::Value(start));
    few.emplace_back(std::move(c));
  }
  json::Value small = inspect_connections(json::Value(json::Object{{"connections", json::Value(std::move(few))}}),
                                          json::Value(), std::nullopt, std::nullopt, std::nullopt);
  std::vector<std::string> order;
  for (const json::Value& row : small.get("connections")->as_array()) order.push_back(row.get("id")->as_string());
  EXPECT_EQ(order, (std::vector<std::string>{"s2", "s1", "n1", "n2"}));
}

TEST(ConnectionsCache, SharedReadingsAgesFailuresAndInvalidation) {
  std::string list = R"({"connections": []})";
  // The six answers go, in order, to the first fetch, the fetch with the other secret, the failing
  // fetch, the null list, the refused close and the last fetch.
  testing::ScriptedServer server({reply_with(200, list), reply_with(200, list), reply_with(500, ""),
                                  reply_with(200, R"({"connections": null})"), reply_with(404, ""), reply_with(200, list)});
  ControllerEndpoint endpoint{"s", server.port()};
  ASSERT_TRUE(fetch_core_connections(endpoint, 1.0));
  ASSERT_TRUE(fetch_core_connections(endpoint, 1.0));  // shared
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(fetch_core_connections(ControllerEndpoint{"other", server.port()}, 1.0).has_value() &&
               server.requests().size() == 1u);  // another secret is another endpoint
  EXPECT_EQ(server.requests().size(), 2u);
  auto failed = fetch_core_connections(endpoint, 1.0);  // the cached reading was for the other secret
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AppError::refused(std::string(kConnectionsUnreadable)));
  // Ten seconds would cover any reading this test has made so far, so the fourth request shows
  // that nothing was stored.
  auto null_list = fetch_core_connections(endpoint, 10.0);  // the failure dropped the cache
  ASSERT_TRUE(null_list);
  EXPECT_TRUE(null_list->reply->get("connections")->is_null());
  EXPECT_EQ(server.requests().size(), 4u);

  EXPECT_EQ(close_core_connection(endpoint, std::string_view("0123abcd")).error(),
            AppError::refused("连接已结束或无法断开。"));  // answered 404, the cache is invalidated
  // The null list is still recent enough for this limit, so the sixth request comes from the
  // invalidation.
  ASSERT_TRUE(fetch_core_connections(endpoint, 10.0));
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_TRUE(server.requests()[4].starts_with("DELETE /connections/0123abcd HTTP/1.1\r\n"));

  // The first is too short with 3 characters, the second too long with 65, and the third has a
  // good length but ends in a letter outside hex.
  for (std::string bad : {std::string("abc"), std::string(65, 'a'), std::string("0123abcz")}) {
    EXPECT_EQ(close_core_connection(endpoint, bad).error(), AppError::refused("连接标识无效。")) << bad;
  }
  EXPECT_EQ(server.requests().size(), 6u);  // refused ids reach no core
}

}  // namespace
}  // namespace tarvel::core
