#include "desktop/settings/field.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "desktop/settings/nodes.h"
#include "desktop/settings/routes.h"
#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::dump;
using test::parse;
using test::read_text;
using test::write_text;

// Which JSON values each typed reading accepts. A value it refuses is held raw, and
// either way the member is written back as the same text and kind.
TEST(TypedForms, AcceptedValuesAndWriteBack) {
  struct Case {
    const char* json;
    bool boolean, string, i64, u64, number, port;
  };
  const Case cases[] = {
      // json                    bool   string i64    u64    Number Port
      {"1",                      false, false, true,  true,  true,  true},
      {"1.0",                    false, false, false, false, true,  true},
      {"-1",                     false, false, true,  false, true,  true},
      {"true",                   true,  false, false, false, false, false},
      {"null",                   false, false, false, false, false, false},
      {"\"1\"",                  false, true,  false, false, false, true},
      {"9223372036854775808",    false, false, false, true,  true,  true},
      {"18446744073709551615",   false, false, false, true,  true,  true},
      {"-9223372036854775808",   false, false, true,  false, true,  true},
      {"9223372036854775807",    false, false, true,  true,  true,  true},
      {"0",                      false, false, true,  true,  true,  true},
      {"-0.5",                   false, false, false, false, true,  true},
      {"1e3",                    false, false, false, false, true,  true},
      {"false",                  true,  false, false, false, false, false},
      {"[1]",                    false, false, false, false, false, false},
      {"{}",                     false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string expected = dump(parse(c.json));
    auto check = [&](const auto& field, bool accepted) {
      EXPECT_EQ(field.is_typed(), accepted);
      EXPECT_EQ(field.is_raw(), !accepted);
      EXPECT_EQ(write_text(field), expected);
    };
    check(read_text<bool>(c.json), c.boolean);
    check(read_text<std::string>(c.json), c.string);
    check(read_text<std::int64_t>(c.json), c.i64);
    check(read_text<std::uint64_t>(c.json), c.u64);
    check(read_text<Number>(c.json), c.number);
    check(read_text<Port>(c.json), c.port);
  }
}

TEST(TypedForms, NumbersKeepTheirKindWhenWritten) {
  // A typed value written back must be the same JSON value, kind included.
  for (const char* text : {"1", "-1", "1.0", "18446744073709551615", "-9223372036854775808", "2.5e-8"}) {
    SCOPED_TRACE(text);
    json::Value v = parse(text);
    auto n = read_text<Number>(text);
    ASSERT_TRUE(n.is_typed());
    EXPECT_EQ(Form<Number>::write(*n.get()), v);
    auto p = read_text<Port>(text);
    ASSERT_TRUE(p.is_typed());
    EXPECT_EQ(Form<Port>::write(*p.get()), v);
  }
  auto i = read_text<std::int64_t>("7");
  ASSERT_TRUE(i.is_typed());
  EXPECT_EQ(Form<std::int64_t>::write(*i.get()), parse("7"));
}

TEST(TypedForms, NonFiniteFractions) {
  // JSON text cannot carry them, but a program can: a port refuses one, a number is
  // written as null rather than as text no reader takes back.
  double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(port_from_value(json::Value(inf)).has_value());
  EXPECT_EQ(Number(Number::Held(inf)).to_value(), json::Value());
}

TEST(Lists, ElementsAreTypedOrRawInPlace) {
  auto f = read_text<List<std::string>>(R"(["a", 1, null, "b", ["c"]])");
  ASSERT_TRUE(f.is_typed());
  const List<std::string>& list = *f.get();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(*list[0].get(), "a");
  EXPECT_EQ(*list[1].raw_value(), parse("1"));
  EXPECT_TRUE(list[2].raw_value()->is_null());
  EXPECT_EQ(*list[3].get(), "b");
  EXPECT_TRUE(list[4].is_raw());
  EXPECT_EQ(write_text(f), R"(["a", 1, null, "b", ["c"]])");

  auto not_a_list = read_text<List<std::string>>(R"({"a": "b"})");
  EXPECT_TRUE(not_a_list.is_raw());
  EXPECT_EQ(write_text(not_a_list), R"({"a": "b"})");
}

TEST(Maps, EntriesKeepNameAndPlace) {
  auto f = read_text<Map<std::string>>(R"({"z": "1", "a": 2, "": "e", "m": null})");
  ASSERT_TRUE(f.is_typed());
  const Map<std::string>& map = *f.get();
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map[0].name, "z");
  EXPECT_TRUE(map[0].value.is_typed());
  EXPECT_TRUE(map[1].value.is_raw());
  EXPECT_EQ(map[2].name, "");
  EXPECT_TRUE(map[3].value.is_raw());
  EXPECT_EQ(write_text(f), R"({"z": "1", "a": 2, "": "e", "m": null})");
  // A repeated entry name counts once: first place, last value.
  EXPECT_EQ(write_text(read_text<Map<std::string>>(R"({"a": "1", "b": "2", "a": "3"})")), R"({"a": "3", "b": "2"})");
}

TEST(OrderedRecords, SourceOrderAndLaterChanges) {
  auto f = read_text<Node>(R"({"type": "ss", "uuid": "u", "name": "n", "server": "s", "port": 1})");
  ASSERT_TRUE(f.is_typed());
  Node node = *f.get();
  EXPECT_EQ(write_text(Field<Node>::typed(node)), R"({"type": "ss", "uuid": "u", "name": "n", "server": "s", "port": 1})");

  // A member the source lacked comes after all of the source's members.
  node.password.set("pw");
  node.extra.push_back("zz", json::Value(1));
  EXPECT_EQ(dump(Form<Node>::write(node)),
            R"({"type": "ss", "uuid": "u", "name": "n", "server": "s", "port": 1, "password": "pw", "zz": 1})");
  // A removed member is no longer written; the others keep their order.
  node.name.reset();
  EXPECT_EQ(dump(Form<Node>::write(node)),
            R"({"type": "ss", "uuid": "u", "server": "s", "port": 1, "password": "pw", "zz": 1})");

  Node fresh;
  fresh.extra.push_back("udp", json::Value(true));
  fresh.tarvel.set(NodeMeta{});
  fresh.server.set("h");
  fresh.name.set("a");
  EXPECT_EQ(dump(Form<Node>::write(fresh)), R"({"name": "a", "server": "h", "_tarvel": {}, "udp": true})");
}

TEST(OrderedRecords, MemberOrderNeverRepeatsAMember) {
  json::Object plain{{"a", 1}, {"b", 2}};
  json::Object out = apply_member_order(plain, {"b", "b", "x", "a", "a"});
  EXPECT_EQ(dump(json::Value(out)), R"({"b": 2, "a": 1})");
}

TEST(PlainRecords, FixedOrderThenExtrasInSourceOrder) {
  // Extras between, before and after known members; a name differing only in case is extra.
  auto f = read_text<Route>(R"({"q": 1, "exit": "e", "Name": "x", "name": "n", "": 0, "port": "80"})");
  ASSERT_TRUE(f.is_typed());
  EXPECT_EQ(write_text(f), R"({"name": "n", "port": "80", "exit": "e", "q": 1, "Name": "x", "": 0})");
  EXPECT_TRUE(f.get()->name.is_typed());
  EXPECT_EQ(f.get()->extra.size(), 3u);
}

TEST(ReadErrors, Texts) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected struct Route"},
      {"true", "invalid type: boolean `true`, expected struct Route"},
      {"5", "invalid type: integer `5`, expected struct Route"},
      {"-5", "invalid type: integer `-5`, expected struct Route"},
      {"2.5", "invalid type: floating point `2.5`, expected struct Route"},
      {R"("a\"b")", R"(invalid type: string "a\"b", expected struct Route)"},
      {"[]", "invalid type: sequence, expected struct Route"},
      {R"({"name": 1, "name": 2})", "duplicate field `name`"},
  };
  for (const Case& c : cases) {
    auto doc = json::parse_json_document(c.json);
    ASSERT_TRUE(doc.has_value());
    DuplicateIndex dups(doc->duplicates);
    auto r = read_record<Route>(doc->value, dups.root());
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(read_list<Route>(parse("{}"), nullptr).error().message, "invalid type: map, expected a sequence");
}

TEST(DuplicateIndexTest, FindsKeysByPath) {
  auto doc = json::parse_json_document(R"({"a": [{"x": 1, "x": 2}, {"y": 1}], "b": 1, "b": 2})");
  ASSERT_TRUE(doc.has_value());
  DuplicateIndex dups(doc->duplicates);
  const Duplicates* root = dups.root();
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->has("b"));
  EXPECT_FALSE(root->has("a"));
  const Duplicates* a0 = child_of(child_of(root, json::PathStep(std::string("a"))), json::PathStep(std::size_t{0}));
  ASSERT_NE(a0, nullptr);
  EXPECT_TRUE(a0->has("x"));
  EXPECT_EQ(child_of(child_of(root, json::PathStep(std::string("a"))), json::PathStep(std::size_t{1})), nullptr);

  auto clean = json::parse_json_document(R"({"a": 1})");
  EXPECT_EQ(DuplicateIndex(clean->duplicates).root(), nullptr);
}

}  // namespace
}  // namespace tarvel::settings
