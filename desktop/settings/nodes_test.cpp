/*
 * Nodes are parsed from JSON text or built in code, then written back and compared as dumped text,
 * so spacing in the cases does not matter. The round trip goes through node_from_value and
 * write_element; other tests look at which members came out typed or raw, and at how the stored
 * member order shapes the output. The metadata record is also read without a node around it.
 */
#include "desktop/settings/nodes.h"

#include <gtest/gtest.h>

#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::dump;
using test::parse;
using test::read_text;
using test::write_text;

// Hands the repeated members found by the parser to the reader through the root of the duplicate
// index, which the tests that call node_from_value with a value alone leave out.
std::string node_roundtrip(const char* text) {
  auto doc = json::parse_json_document(text);
  EXPECT_TRUE(doc.has_value()) << text;
  DuplicateIndex dups(doc->duplicates);
  Element<Node> e = node_from_value(doc->value, dups.root());
  return dump(write_element(e));
}

// A node keeps its source order, but the object in `_tarvel` is written in its declared order with
// unknown members last: stable_ip, note, roles comes back as roles, stable_ip, note. Values of the
// wrong type, such as a latency of -1 or 12.5, come back as they stood. Names match by case, so
// "Name" is an unknown member beside "name".
TEST(Nodes, WrittenBackInSourceOrder) {
  struct Case {
    const char* input;
    const char* output;  // null: as read
  };
  const Case cases[] = {
      {R"("text")", nullptr},
      {"12", nullptr},
      {"[1]", nullptr},
      {"true", nullptr},
      {"false", nullptr},
      {"null", nullptr},
      {"{}", nullptr},
      {R"({"type": "ss", "udp": true, "name": "n", "server": "s", "port": 443})", nullptr},
      {R"({"port": "443", "password": "p", "cipher": "c", "username": "u", "dialer-proxy": "d"})", nullptr},
      {R"({"port": true, "Name": "x", "name": 5})", nullptr},
      {R"({"_tarvel": null})", nullptr},
      {R"({"_tarvel": "x"})", nullptr},
      {R"({"_tarvel": []})", nullptr},
      {R"({"name": "n", "_tarvel": {"stable_ip": "1.1.1.1", "note": 1, "roles": ["exit", 2]}})",
       R"({"name": "n", "_tarvel": {"roles": ["exit", 2], "stable_ip": "1.1.1.1", "note": 1}})"},
      {R"({"_tarvel": {"sampled_exit_ip": "b", "exit_sample_incomplete": false, "exit_ip_changed": true,
           "measured_latency": 12, "expected": "e", "group_id": "g"}})",
       R"({"_tarvel": {"group_id": "g", "expected": "e", "measured_latency": 12, "exit_ip_changed": true, )"
       R"("exit_sample_incomplete": false, "sampled_exit_ip": "b"}})"},
      {R"({"_tarvel": {"measured_latency": -1}})", nullptr},
      {R"({"_tarvel": {"measured_latency": 12.5}})", nullptr},
      {R"({"_tarvel": {"measured_latency": 3.0}})", nullptr},
      {R"({"_tarvel": {"exit_ip_changed": "true"}})", nullptr},
      // Repeated members in text count once, with the last value in the first place.
      {R"({"server": "a", "port": 1, "server": "b"})", R"({"server": "b", "port": 1})"},
      {R"({"_tarvel": {"group_id": "a", "roles": [], "group_id": "b"}})",
       R"({"_tarvel": {"roles": [], "group_id": "b"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_roundtrip(c.input), dump(parse(c.output ? c.output : c.input))) << c.input;
  }
}

// One member of the wrong type does not spoil the rest: the name 5 stays raw while the node is
// typed, and in roles the choice is made per entry, "a" typed and 1 raw. A port given as text is
// typed and keeps its text.
TEST(Nodes, TypedAndRawMembers) {
  Element<Node> e = node_from_value(parse(
      R"({"name": 5, "port": "443", "_tarvel": {"roles": ["a", 1], "measured_latency": 12, "exit_ip_changed": "true"}})"));
  ASSERT_TRUE(e.is_typed());
  const Node& n = *e.get();
  EXPECT_TRUE(n.name.is_raw());
  ASSERT_TRUE(n.port.is_typed());
  EXPECT_EQ(*n.port.get()->text(), "443");
  const NodeMeta& meta = *n.tarvel.get();
  EXPECT_TRUE((*meta.roles.get())[0].is_typed());
  EXPECT_TRUE((*meta.roles.get())[1].is_raw());
  EXPECT_EQ(*meta.measured_latency.get(), 12u);
  EXPECT_TRUE(meta.exit_ip_changed.is_raw());
  EXPECT_EQ(n.member_order, (MemberOrder{"name", "port", "_tarvel"}));

  // Null is kept as a raw value, both as a whole entry and as `_tarvel`, so it is not mistaken for
  // an absent member.
  EXPECT_TRUE(node_from_value(parse("null")).is_raw());
  EXPECT_TRUE(node_from_value(parse(R"({"_tarvel": null})")).get()->tarvel.is_raw());
}

// The source order was type, password, name, uuid. The reset password drops out, and `_tarvel`,
// which had no place in that order, goes to the end, after the unknown uuid.
TEST(Nodes, ProgramChangesAfterReading) {
  Element<Node> e = node_from_value(parse(R"({"type": "ss", "password": "p", "name": "n", "uuid": "u"})"));
  Node n = *e.get();
  NodeMeta meta;
  meta.group_id.set("g");
  n.tarvel.set(meta);
  n.password.reset();
  EXPECT_EQ(dump(write_element(Element<Node>(n))), R"({"type": "ss", "name": "n", "uuid": "u", "_tarvel": {"group_id": "g"}})");
  // The plain form ignores the source order.
  EXPECT_EQ(dump(node_fields_to_value(n)), R"({"name": "n", "type": "ss", "_tarvel": {"group_id": "g"}, "uuid": "u"})");

  // A node built in code has an empty member order, so the declared order applies. The setters run
  // in reverse of it to show that the order of calls has no effect.
  Node fresh;
  fresh.extra.push_back("uuid", json::Value("u"));
  fresh.tarvel.set(NodeMeta{});
  fresh.dialer_proxy.set("d");
  fresh.cipher.set("c");
  fresh.password.set("p");
  fresh.username.set("u");
  fresh.port.set(Port(Port::Held(Number(Number::Held(std::uint64_t{1})))));
  fresh.server.set("s");
  fresh.type.set("t");
  fresh.name.set("n");
  EXPECT_EQ(dump(write_element(Element<Node>(fresh))),
            R"({"name": "n", "type": "t", "server": "s", "port": 1, "username": "u", "password": "p", )"
            R"("cipher": "c", "dialer-proxy": "d", "_tarvel": {}, "uuid": "u"})");
}

// Unlike a list entry, metadata read alone has no raw form to fall back on, so an array is an
// error. A wrong type inside the object, here roles as a string, is still kept raw.
TEST(NodeMetaTest, ReadOnItsOwn) {
  EXPECT_EQ(node_meta_from_value(parse("[]")).error().message, "invalid type: sequence, expected struct NodeMeta");
  auto meta = node_meta_from_value(parse(R"({"stable_ip": "s", "x": 1, "roles": "r"})"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(meta->roles.is_raw());
  EXPECT_EQ(dump(node_meta_to_value(*meta)), R"({"roles": "r", "stable_ip": "s", "x": 1})");
}

}  // namespace
}  // namespace tarvel::settings
