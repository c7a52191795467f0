/*
 * Checks the connection search against scripted listings instead of a controller. Each Listing
 * plays its replies in order and counts the calls, so a test can tell a match on the first try
 * from a retry or an early end.
 */
#include "desktop/checks/trace/connection_inspector.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"

namespace tarvel::checks {
namespace {

json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

// state() returns a function that holds `this`, so the Listing must outlive the state and stay
// where it is.
struct Listing {
  std::vector<std::expected<json::Array, std::string>> replies;  // the last one repeats
  int calls = 0;

  InspectorState state() {
    InspectorState state;
    // Cases without a match wait after each attempt, so the default 150 ms would add up.
    state.retry_wait = std::chrono::milliseconds(1);
    state.list_connections = [this]() {
      // The index stops at the last reply: with one reply, calls 0, 1 and 2 all read entry 0. At
      // least one reply is needed, since size() - 1 wraps around on an empty vector.
      auto reply = replies[std::min<std::size_t>(static_cast<std::size_t>(calls), replies.size() - 1)];
      ++calls;
      return reply;
    };
    return state;
  }
};

json::Array records(std::string_view text) { return parsed(text).as_array(); }

TEST(RunConnectionInspector, MatchesPortAsTextAndHostByteForByte) {
  struct Case {
    const char* name;
    const char* listing;
    const char* node;  // nullptr: no match
  } cases[] = {
      {"other ports never match, the right one last does",
       R"([{"metadata":{"sourcePort":1,"host":"a.test"},"chains":["X"]},
           {"metadata":{"sourcePort":"2","host":"a.test"},"chains":["Y"]},
           {"metadata":{"sourcePort":"5555","host":"a.test"},"chains":["HK","Auto"]}])",
       "HK"},
      {"a number port matches", R"([{"metadata":{"sourcePort":5555,"host":"a.test"},"chains":["N"]}])", "N"},
      {"host in capitals does not match", R"([{"metadata":{"sourcePort":"5555","host":"A.TEST"},"chains":["N"]}])",
       nullptr},
      {"no port never matches", R"([{"metadata":{"host":"a.test"},"chains":["N"]}])", nullptr},
      {"empty metadata", R"([{"metadata":{},"chains":["N"]},{"chains":["N"]}])", nullptr},
  };
  for (const auto& c : cases) {
    Listing listing{{records(c.listing)}};
    auto found = run_connection_inspector(listing.state(), 5555, "a.test");
    ASSERT_TRUE(found.has_value()) << c.name;
    if (c.node == nullptr) {
      EXPECT_TRUE(found->is_null()) << c.name;
      // Without a match all three attempts are used, and the result is null rather than an error.
      EXPECT_EQ(listing.calls, 3) << c.name;
    } else {
      ASSERT_TRUE(found->is_object()) << c.name;
      // The node is the first name in `chains`: "HK" from ["HK","Auto"].
      EXPECT_EQ(*found->get("node"), json::Value(c.node)) << c.name;
      // No proxies table was given, so the path is present but empty.
      EXPECT_EQ(*found->get("path"), json::Value(json::Array{})) << c.name;
      EXPECT_EQ(found->as_object()[found->as_object().size() - 1].key, "path") << c.name;
      EXPECT_EQ(listing.calls, 1) << c.name;
    }
  }
}

TEST(RunConnectionInspector, SecondListingFindsItAndFailureEndsAtOnce) {
  // The connection appears only in the second listing, which takes one retry.
  Listing late{{records("[]"), records(R"([{"metadata":{"sourcePort":"7","host":"b.test"},"chains":["DIRECT"]}])")}};
  auto found = run_connection_inspector(late.state(), 7, "b.test");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found->get("node"), json::Value("DIRECT"));
  EXPECT_EQ(late.calls, 2);

  // This one reply would repeat, so a count of 1 shows that a failure is not retried.
  Listing refused{{std::unexpected(std::string("Clash 控制接口拒绝访问（密钥不匹配）。"))}};
  auto failed = run_connection_inspector(refused.state(), 7, "b.test");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Clash 控制接口拒绝访问（密钥不匹配）。");
  EXPECT_EQ(refused.calls, 1);
}

TEST(RunConnectionInspector, PathFollowsTheDialerChainWhenTheTableIsKnown) {
  Listing listing{{records(R"([{"metadata":{"sourcePort":"9","host":"c.test"},"chains":["Exit","Group"]}])")}};
  InspectorState state = listing.state();
  imports::ProxyChainContext table;
  // Exit dials through Entry, so expanding Exit must bring in a second name.
  table.proxies.set("Exit", parsed(R"({"name":"Exit","dialer-proxy":"Entry"})"));
  table.proxies.set("Entry", parsed(R"({"name":"Entry"})"));
  state.proxies = table;
  auto found = run_connection_inspector(state, 9, "c.test");
  ASSERT_TRUE(found.has_value());
  // The expected path comes from the same expansion the inspector uses, so this test does not fix
  // the order of names; the size check below makes sure the chain was really followed.
  json::Array expected;
  for (const auto& name : imports::expand_dialer_chain(table, "Exit")) expected.emplace_back(name);
  EXPECT_EQ(*found->get("path"), json::Value(expected));
  EXPECT_GE(expected.size(), 2u);
}

}  // namespace
}  // namespace tarvel::checks
