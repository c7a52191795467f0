/*
 * Runs the merge on settings written as JSON text and compares the resulting documents, mostly as
 * compact text so that member order counts too. The `merge` helper also writes the returned record
 * back, which lets a test feed one result into the next merge. The last two tests call the
 * functions directly, for the order of refusals and for finding or appending a record.
 */
#include "desktop/import/subscription_merge.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/json/py_text.h"
#include "common/json/reader.h"

namespace tarvel::imports {
namespace {

using settings::ErrorCode;

// The credentials, the port and the capitals of this address must not show up in local names: the
// label is `sub.example.com`.
constexpr std::string_view kUrl = "https://u:p@Sub.Example.com:8443/s";

// A bad fixture is reported and becomes null, so the test goes on instead of reading a missing
// value.
json::Value parse(std::string_view text) {
  auto v = json::parse_json_text(text);
  if (!v) ADD_FAILURE() << "bad fixture: " << text;
  return v ? *v : json::Value();
}

// Compact separators and unescaped text let expectations be plain JSON literals with the middle
// dot readable.
std::string text_of(const json::Value& v) {
  json::PyJsonOptions options;
  options.separators = std::make_pair(std::string(","), std::string(":"));
  options.ensure_ascii = false;
  return json::py_json_dumps(v, options);
}

std::string keys_of(const json::Value& object) {
  std::string out;
  for (const json::Member& m : object.as_object()) out.append(out.empty() ? "" : ",").append(m.key);
  return out;
}

struct Merge {
  json::Value settings;
  json::Value record;  // as written
  std::size_t index = 0;
};

// Merges and writes the record back, as the subscription operations do.
Merge merge(json::Value settings, std::string_view fresh, std::string_view url = kUrl) {
  // The last argument is `skipped`, which is where the 1 in the expected records comes from.
  // `settings` is this helper's own copy, so a caller can use its fixture again.
  auto merged = refresh_subscription(settings, url, parse(fresh).as_object(), 1);
  if (!merged) {
    ADD_FAILURE() << merged.error().message;
    return {};
  }
  json::Value record = settings::subscription_to_value(merged->record);
  // The merge leaves the old record in the settings; without this line the next merge would read
  // the old mapping.
  settings.get("subscriptions")->as_array()[merged->index] = record;
  return {std::move(settings), std::move(record), merged->index};
}

// HK is stored already and so is its label with the host, so the provider's HK becomes "HK ·
// sub.example.com (2)", while JP is free and stays JP. Neither stored node is touched.
TEST(RefreshSubscription, FirstMergeNamesNodesAroundTheStoredOnes) {
  json::Value settings = parse(R"({"nodes":{"HK":{"type":"local"},"HK · sub.example.com":{"type":"other"}},
    "routes":[],"subscriptions":[{"id":"old","url":"https://elsewhere/s"}]})");
  Merge m = merge(settings, R"({"HK":{"type":"ss","port":1},"JP":{"type":"ss","port":2}})");
  EXPECT_EQ(m.index, 1u);
  const json::Value& record = m.record;
  EXPECT_EQ(keys_of(record), "id,url,nodes,retained_nodes,updated,count,stale,skipped");
  // 32 hex digits without dashes: the 13th is the version 4 and the 17th is one of 8, 9, a and b,
  // as in a random UUID.
  EXPECT_TRUE(std::regex_match(record.get("id")->as_string(), std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
      << record.get("id")->as_string();
  EXPECT_EQ(record.get("url")->as_string(), kUrl);
  EXPECT_EQ(text_of(*record.get("nodes")), R"j({"HK":"HK · sub.example.com (2)","JP":"JP"})j");
  EXPECT_EQ(text_of(*record.get("count")) + text_of(*record.get("stale")) + text_of(*record.get("skipped")), "201");
  EXPECT_EQ(text_of(*record.get("retained_nodes")), "[]");
  EXPECT_EQ(text_of(*m.settings.get("nodes")),
            R"({"HK":{"type":"local"},"HK · sub.example.com":{"type":"other"},)"
            R"j("HK · sub.example.com (2)":{"type":"ss","port":1},"JP":{"type":"ss","port":2}})j");

  // Two fresh ids never repeat.
  Merge again = merge(settings, R"({"A":{}})");
  EXPECT_NE(again.record.get("id")->as_string(), record.get("id")->as_string());
}

// A finds its name, the label and number 2 taken and gets 3. B takes the label "B · h.example", so
// the provider node of exactly that name finds it stored a step earlier and gets the host appended
// once more.
TEST(RefreshSubscription, NumberedNamesCountOnAndSeeNodesOfThisMerge) {
  json::Value settings = parse(R"j({"nodes":{"A":1,"A · h.example":2,"A · h.example (2)":3,"B":4},"routes":[]})j");
  Merge m = merge(settings, R"({"A":{"n":1},"B":{"n":2},"B · h.example":{"n":3}})", "http://h.example/");
  EXPECT_EQ(text_of(*m.record.get("nodes")),
            R"j({"A":"A · h.example (3)","B":"B · h.example","B · h.example":"B · h.example · h.example"})j");
  EXPECT_EQ(keys_of(m.settings), "nodes,routes,subscriptions");
}

TEST(RefreshSubscription, AnUnchangedListOnlyMovesUpdated) {
  json::Value settings = parse(R"({"nodes":{"L":{}},"routes":[],"subscriptions":[{"id":"s","url":"http://h/","pending":true,
    "name":"N","usage":{"total":5,"odd":1},"x-extra":1}]})");
  Merge first = merge(settings, R"({"HK":{"type":"ss","port":1,"opts":{"a":1,"b":2}},"JP":{"type":"ss"}})", "http://h/");
  json::Object& nodes = first.settings.get("nodes")->as_object();
  nodes.set("HK", parse(R"({"type":"ss","port":1,"opts":{"a":1,"b":2},"_tarvel":{"roles":["front"],"measured_latency":9}})"));
  // A marker that the second merge must overwrite; it is put back afterwards so that the rest can
  // be compared with `before`.
  first.settings.get("subscriptions")->as_array()[0].as_object().set("updated", "then");
  json::Value before = first.settings;

  // The same content with nodes and members in another order, which must count as unchanged.
  Merge second = merge(first.settings, R"({"JP":{"type":"ss"},"HK":{"opts":{"b":2,"a":1},"port":1,"type":"ss"}})",
                       "http://h/");
  json::Value record = second.record;
  EXPECT_NE(record.get("updated")->as_string(), "then");
  record.as_object().set("updated", "then");
  second.settings.get("subscriptions")->as_array()[0] = record;
  // HK keeps its place before JP although the provider now lists JP first; inside HK the fresh
  // member order applies.
  EXPECT_EQ(text_of(*second.settings.get("nodes")),
            R"({"L":{},"HK":{"opts":{"b":2,"a":1},"port":1,"type":"ss","_tarvel":{"roles":["front"],"measured_latency":9}},)"
            R"("JP":{"type":"ss"}})")
      << "the fresh copy is stored, its state unchanged";
  EXPECT_EQ(text_of(record),
            R"({"id":"s","name":"N","url":"http://h/","nodes":{"HK":"HK","JP":"JP"},"retained_nodes":[],)"
            R"("updated":"then","count":2,"stale":0,"skipped":1,"usage":{"total":5,"odd":1},"x-extra":1})");
  // Holds although HK's members are ordered differently, since equality ignores member order.
  EXPECT_EQ(second.settings, before);
}

TEST(RefreshSubscription, AChangedNodeLosesOnlyItsMeasurements) {
  struct Case {
    const char* state;    // the stored `_tarvel`
    const char* changed;  // the stored node after a content change; same content keeps `state`
  } cases[] = {
      {R"({"roles":["exit"],"measured_latency":80,"note":"x","stable_ip":"1.1.1.1","exit_ip_changed":true})",
       R"({"port":2,"_tarvel":{"roles":["exit"],"stable_ip":"1.1.1.1","note":"x"}})"},
      {R"({"measured_latency":80,"sampled_exit_ip":"2.2.2.2"})", R"({"port":2})"},
      // Whatever is not a non-empty object is carried as it is, and left out when false.
      {R"("keep")", R"({"port":2,"_tarvel":"keep"})"},
      {"{}", R"({"port":2})"},
      {"0", R"({"port":2})"},
  };
  // Each state is merged twice: port 1 to 2 is a change, port 1 again is not. In the second row
  // only measurements were stored, so nothing is left after the change and `_tarvel` disappears.
  for (const Case& c : cases) {
    std::string stored = std::string(R"({"port":1,"_tarvel":)") + c.state + "}";
    std::string doc = R"({"nodes":{"N":)";
    doc.append(stored).append(R"(},"routes":[],"subscriptions":[{"url":"http://h/","nodes":{"N":"N"}}]})");
    Merge changed = merge(parse(doc), R"({"N":{"port":2}})", "http://h/");
    EXPECT_EQ(text_of(*changed.settings.get("nodes")->get("N")), c.changed) << c.state;
    Merge same = merge(parse(doc), R"({"N":{"port":1}})", "http://h/");
    json::Value expected = parse(R"({"port":1})");
    if (json::Value state = parse(c.state); state.truthy()) expected.as_object().set("_tarvel", state);
    EXPECT_EQ(text_of(*same.settings.get("nodes")->get("N")), text_of(expected)) << c.state;
  }
  // A fresh node that brings its own `_tarvel` has it replaced in place.
  Merge replaced = merge(parse(R"({"nodes":{"N":{"a":1,"_tarvel":{"roles":["x"]}}},"routes":[],
    "subscriptions":[{"url":"http://h/","nodes":{"N":"N"}}]})"),
                         R"({"N":{"_tarvel":{"roles":["y"]},"b":2}})", "http://h/");
  // `_tarvel` stays in first place, where the fresh node had it, but with the stored value.
  EXPECT_EQ(text_of(*replaced.settings.get("nodes")->get("N")), R"({"_tarvel":{"roles":["x"]},"b":2})");
}

TEST(RefreshSubscription, DroppedNodesStayWhileSomethingUsesThem) {
  // JP is used by a route, K by the chain of a saved profile and N by a cloud device. L appears
  // only where names do not count: in `pools`, `bindings` and `expected`, in a `routes` that is an
  // object, in one outside `config`, and in a device's list. M stands in place of a route and does
  // not count either.
  json::Value settings = parse(R"({
    "nodes":{"first":{},"HK":{"v":1},"JP":{"v":2},"K":{"v":3},"L":{"v":4},"M":{"v":5},"N":{"v":6},"last":{}},
    "routes":[{"exit":"JP"},{"pools":["L"],"bindings":["L"],"expected":"L"},"M",{"front":7}],
    "network_profiles":[{"config":{"routes":[{"chain":["K",3]}]}},{"config":{"routes":{"exit":"L"}}},{"routes":[{"exit":"L"}]}],
    "cloud_devices":[{"node":"N"},{"node":["L"]}],
    "subscriptions":[{"url":"http://h/","nodes":{"HK":"HK","JP":"JP","K":"K","L":"L","M":"M","N":"N"},
                      "retained_nodes":["old"],"stale":9}]})");
  Merge m = merge(settings, R"({"HK":{"v":1}})", "http://h/");
  EXPECT_EQ(text_of(*m.record.get("retained_nodes")), R"(["JP","K","N"])");
  EXPECT_EQ(text_of(*m.record.get("stale")), "3");
  EXPECT_EQ(text_of(*m.record.get("count")), "1");
  EXPECT_EQ(text_of(*m.record.get("nodes")), R"({"HK":"HK","JP":"JP","K":"K","N":"N"})");
  // `first` and `last` are not in the mapping, so the merge does not delete them.
  EXPECT_EQ(keys_of(*m.settings.get("nodes")), "first,HK,JP,K,N,last");
  EXPECT_EQ(text_of(*m.settings.get("routes")), text_of(*settings.get("routes"))) << "routes are only read";

  // Once nothing uses it, a retained node goes at the next merge; one that comes back is
  // present again under its old name.
  m.settings.get("routes")->as_array()[0] = parse(R"({"exit":"HK"})");
  // JP has just lost its only user, so it goes. K is listed again, so it takes the fresh content
  // and no longer counts as retained.
  Merge later = merge(m.settings, R"({"HK":{"v":1},"K":{"v":30}})", "http://h/");
  EXPECT_EQ(text_of(*later.record.get("retained_nodes")), R"(["N"])");
  EXPECT_EQ(keys_of(*later.settings.get("nodes")), "first,HK,K,N,last");
  EXPECT_EQ(text_of(*later.settings.get("nodes")->get("K")), R"({"v":30})");
}

TEST(RefreshSubscription, AMappedNodeMissingFromTheSettingsIsWrittenAgain) {
  // P keeps its mapped name "gone" although no such node is stored; no free name is looked for.
  Merge m = merge(parse(R"({"nodes":{"a":1},"routes":[],"subscriptions":[{"url":"http://h/","nodes":{"P":"gone","Q":5}}]})"),
                  R"({"P":{"v":1},"Q":{"v":2}})", "http://h/");
  EXPECT_EQ(text_of(*m.settings.get("nodes")), R"({"a":1,"gone":{"v":1},"":{"v":2}})")
      << "a local name that is no text stands for the empty one";
  EXPECT_EQ(text_of(*m.record.get("nodes")), R"({"P":"gone","Q":5})");
}

TEST(RefreshSubscription, ADroppedNameSharingAListedNodesNameLeavesThatNode) {
  // `old` is dropped and stands before the listed HK with the same local name. Its mapping entry
  // goes, but the node stays with the fresh content, while X, which nothing uses, is deleted.
  Merge m = merge(parse(R"({"nodes":{"HK":{"v":1},"X":{}},"routes":[],
    "subscriptions":[{"url":"http://h/","nodes":{"old":"HK","HK":"HK","gone":"X"}}]})"),
                  R"({"HK":{"v":2}})", "http://h/");
  EXPECT_EQ(text_of(*m.settings.get("nodes")), R"({"HK":{"v":2}})");
  EXPECT_EQ(text_of(*m.record.get("nodes")), R"({"HK":"HK"})");
}

TEST(RefreshSubscription, RefusalsComeInTheirOrder) {
  // The rows follow the checks: empty node list, address, `subscriptions`, `routes`, `nodes`. The
  // first row fails the first three at once and gets the node list's message. A document without
  // `subscriptions` gets past that check because the list is created, so `routes` is the first to
  // be missed.
  struct Case {
    const char* settings;
    const char* url;
    const char* nodes;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {"null", "ftp://x", "{}", ErrorCode::action_refused, "订阅未返回有效节点。"},
      {"null", "ftp://x", R"({"A":{}})", ErrorCode::action_refused, "请输入 Clash / Mihomo 格式的 HTTP 或 HTTPS 订阅地址。"},
      {"null", "http://[1.2.3.4]/", R"({"A":{}})", ErrorCode::action_refused,
       "请输入 Clash / Mihomo 格式的 HTTP 或 HTTPS 订阅地址。"},
      {"[]", "http://h/", R"({"A":{}})", ErrorCode::internal_error, "KeyError: 'subscriptions'"},
      {R"({"subscriptions":{},"routes":[],"nodes":{}})", "http://h/", R"({"A":{}})", ErrorCode::internal_error,
       "KeyError: 'subscriptions'"},
      {R"({"nodes":{}})", "http://h/", R"({"A":{}})", ErrorCode::internal_error, "KeyError: 'routes'"},
      {R"({"nodes":{},"routes":{}})", "http://h/", R"({"A":{}})", ErrorCode::internal_error, "KeyError: 'routes'"},
      {R"({"routes":[]})", "http://h/", R"({"A":{}})", ErrorCode::internal_error, "KeyError: 'nodes'"},
      {R"({"routes":[],"nodes":[]})", "http://h/", R"({"A":{}})", ErrorCode::internal_error, "KeyError: 'nodes'"},
  };
  for (const Case& c : cases) {
    json::Value settings = parse(c.settings);
    auto merged = refresh_subscription(settings, c.url, parse(c.nodes).as_object(), 0);
    ASSERT_FALSE(merged) << c.settings << " " << c.nodes;
    EXPECT_EQ(merged.error().code, c.code) << c.message;
    EXPECT_EQ(merged.error().message, c.message);
  }
}

TEST(EnsureSubscriptionForUrl, FindsByExactAddressOrAppends) {
  // The 5 is no record and is passed over, and of the two equal addresses the earlier, at 2, is
  // found. The host in capitals is another address: it is appended at 4 and found there by the
  // next call.
  json::Value settings = parse(R"({"a":1,"subscriptions":[5,{"url":"http://h/x"},{"url":"http://h/"},{"url":"http://h/"}]})");
  EXPECT_EQ(ensure_subscription_for_url(settings, "http://h/").value(), 2u);
  EXPECT_EQ(ensure_subscription_for_url(settings, "http://H/").value(), 4u);
  EXPECT_EQ(ensure_subscription_for_url(settings, "http://H/").value(), 4u);
  const json::Value& added = settings.get("subscriptions")->as_array()[4];
  EXPECT_EQ(keys_of(added), "id,url");
  json::Value bare = parse(R"({"a":1})");
  EXPECT_EQ(ensure_subscription_for_url(bare, "x").value(), 0u);
  EXPECT_EQ(keys_of(bare), "a,subscriptions");
  // A `subscriptions` that is null counts as wrong, not as missing, so no list is created.
  for (const char* other : {"[]", "\"s\"", R"({"subscriptions":null})"}) {
    json::Value v = parse(other);
    EXPECT_EQ(ensure_subscription_for_url(v, "x").error(), settings::missing_key_error("subscriptions")) << other;
  }
}

}  // namespace
}  // namespace tarvel::imports
