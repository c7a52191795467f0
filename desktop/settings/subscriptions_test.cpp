/*
 * Checks that subscriptions and cloud devices survive a read and write, and which members end up
 * typed, raw, absent or extra. Table tests send JSON text through read_text and write_text and
 * compare it with the expected text after parse and dump, so spacing does not matter but member
 * order does. The other tests call the public functions on parsed values and look at single
 * fields.
 */
#include "desktop/settings/subscriptions.h"

#include <gtest/gtest.h>

#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::dump;
using test::parse;
using test::read_text;
using test::write_text;

// One round trip. `output` is given only where writing changes the text, by reordering members or
// dropping repeated ones.
struct Case {
  const char* input;
  const char* output;  // null: as read
};

// Known members come back in traits order with unknown ones behind them, so "usage", "x", "id"
// returns as "id", "usage", "x". Values of the wrong form, even a whole document that is no list,
// must come back as they were.
TEST(Subscriptions, WrittenBack) {
  const Case cases[] = {
      {R"([{"usage": {"total": 1}, "x": 1, "id": "s"}])", R"([{"id": "s", "usage": {"total": 1}, "x": 1}])"},
      {R"([{"id": "s"}, {"usage": null}, {"usage": {}}])", nullptr},
      {R"([{"count": 12}, {"count": 12.0}, {"count": -1}, {"count": "12"}, {"pending": 1}])", nullptr},
      {R"([{"nodes": ["a"]}, {"nodes": {"b": "1", "a": 2}}, {"retained_nodes": ["a", null]}])", nullptr},
      {R"([{"id": "s"}, "s"])", nullptr},
      {R"({"id": "s"})", nullptr},
      {R"([{"usage": {"x": 7, "remaining": 1, "used": 2, "expire": 3, "total": 4, "download": 5, "upload": 6}}])",
       R"([{"usage": {"upload": 6, "download": 5, "total": 4, "expire": 3, "used": 2, "remaining": 1, "x": 7}}])"},
      {R"([{"ID": "x", "usage": 5, "skipped": 1, "stale": 2, "count": 3, "updated": "u", "retained_nodes": [],
           "nodes": {}, "url": "dpapi:v1:x", "name": "n", "id": "i", "pending": false}])",
       R"([{"id": "i", "name": "n", "url": "dpapi:v1:x", "nodes": {}, "retained_nodes": [], "updated": "u", "count": 3, )"
       R"("stale": 2, "skipped": 1, "pending": false, "usage": 5, "ID": "x"}])"},
      // From text: a repeated known member makes its record raw, holding the last value
      // at the first place; inside usage only usage turns raw.
      {R"([{"name": "a", "id": "i", "name": "b"}])", R"([{"name": "b", "id": "i"}])"},
      {R"([{"usage": {"used": 1, "used": 2}, "id": "i"}])", R"([{"id": "i", "usage": {"used": 2}}])"},
      {R"([{"nodes": {"a": "1", "b": "2", "a": "3"}}])", R"([{"nodes": {"a": "3", "b": "2"}}])"},
  };
  for (const Case& c : cases) {
    // The expected text is parsed and dumped too, which puts both sides in the same layout.
    EXPECT_EQ(write_text(read_text<List<Subscription>>(c.input)), dump(parse(c.output ? c.output : c.input)))
        << c.input;
  }
}

// A round trip cannot tell a typed member from a raw one, since both are written alike, so the
// states are checked here directly.
TEST(Subscriptions, RecordStates) {
  auto list = subscription_list_from_value(parse(
      R"([{"count": 12, "stale": 12.0, "pending": 1, "nodes": {"a": "1", "b": 2}, "retained_nodes": ["a", null],
           "usage": {"used": -1}}, "s"])"));
  ASSERT_TRUE(list.has_value());
  const Subscription& s = *(*list)[0].get();
  // Next to each other, 12 and 12.0 show that the form of the number decides: count is typed and
  // stale is raw.
  EXPECT_EQ(*s.count.get(), 12u);
  EXPECT_TRUE(s.stale.is_raw());
  EXPECT_TRUE(s.pending.is_raw());
  EXPECT_TRUE((*s.nodes.get())[0].value.is_typed());
  EXPECT_TRUE((*s.nodes.get())[1].value.is_raw());
  EXPECT_TRUE((*s.retained_nodes.get())[1].is_raw());
  // The usage record stays typed although its only figure is raw, so a bad value does not spread
  // outwards.
  EXPECT_TRUE(s.usage.get()->used.is_raw());
  EXPECT_TRUE((*list)[1].is_raw());

  // Goes through read_text because the call above passes no Duplicates, and without them a
  // repeated member would go unnoticed.
  EXPECT_TRUE(read_text<List<Subscription>>(R"([{"usage": {"used": 1, "used": 2}}])").get()->at(0).get()->usage.is_raw());
  // The message names the kind found and the kind expected; for the usage record the latter comes
  // from its traits.
  EXPECT_EQ(subscription_list_from_value(parse("{}")).error().message, "invalid type: map, expected a sequence");
  EXPECT_EQ(subscription_usage_from_value(parse("null")).error().message,
            "invalid type: null, expected struct SubscriptionUsage");
  // A raw usage is handed back as held, even when it is an array.
  EXPECT_EQ(dump(subscription_usage_to_value(Field<SubscriptionUsage>::raw(parse("[1]")))), "[1]");
}

// Member names are matched byte for byte: case counts, and the empty name is extra.
TEST(Subscriptions, MemberNames) {
  // "ID" differs from "id" in case and "url " from "url" by a trailing space, so both are extra.
  auto list = subscription_list_from_value(parse(R"([{"id": "s", "ID": 1, "": 2, "url ": 3, "pending": null}])"));
  ASSERT_TRUE(list);
  const Subscription* s = list->at(0).get();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(*s->id.get(), "s");
  EXPECT_TRUE(s->url.is_absent());
  EXPECT_EQ(dump(json::Value(s->extra)), R"({"ID": 1, "": 2, "url ": 3})");
  // A null `pending` is present, not absent, so it is written, and in its known place ahead of the
  // extras.
  EXPECT_EQ(dump(subscription_to_value(*s)), R"({"id": "s", "pending": null, "ID": 1, "": 2, "url ": 3})");
}

// Same round trip for devices. "Host" is kept as an extra beside "host", and a repeated "id" keeps
// the last value, "b".
TEST(CloudDevices, WrittenBack) {
  const Case cases[] = {
      {R"([{"port": "22"}, {"port": 22}, {"port": true}, {"proxy_port": -1.5}])", nullptr},
      {R"([{"synced_at": 17}, {"synced_at": 2.5}, {"synced_at": "t"}, {"synced_at": -3}, {"synced_at": null}])", nullptr},
      {R"([{"Host": "h", "fingerprint": "f", "last_error": "e", "synced_at": 1, "node": "n", "key_file": "k",
           "proxy_port": 2, "port": 22, "user": "u", "host": "h", "name": "n", "id": "i"}])",
       R"([{"id": "i", "name": "n", "host": "h", "user": "u", "port": 22, "proxy_port": 2, "key_file": "k", )"
       R"("node": "n", "synced_at": 1, "last_error": "e", "fingerprint": "f", "Host": "h"}])"},
      {R"([1, {"id": "a", "id": "b"}])", R"([1, {"id": "b"}])"},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_text(read_text<List<CloudDevice>>(c.input)), dump(parse(c.output ? c.output : c.input)))
        << c.input;
  }
  // Ports and synced_at accept several JSON forms, so the held form is checked as well as the
  // state.
  auto list = cloud_device_list_from_value(parse(R"([{"port": true, "synced_at": 2.5, "proxy_port": "x"}])"));
  ASSERT_TRUE(list.has_value());
  const CloudDevice& d = *(*list)[0].get();
  EXPECT_TRUE(d.port.is_raw());
  EXPECT_EQ(d.synced_at.get()->held(), Number::Held(2.5));
  EXPECT_EQ(*d.proxy_port.get()->text(), "x");
  EXPECT_FALSE(cloud_device_list_from_value(parse("\"x\"")).has_value());
}

}  // namespace
}  // namespace tarvel::settings
