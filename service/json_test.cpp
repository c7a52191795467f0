/*
 * Pins the exact text that leaves the service and the strict check of member names.
 */
#include "service/json.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(ServiceJson, MapsAreSortedRecordsKeepTheirOrderAndTextIsEscaped) {
  auto v = parse(R"({"b":{"z":1,"a":[{"y":2,"x":3}]},"a":"<&>\u2028"})");
  ASSERT_TRUE(v);
  // Parsing keeps the order of the text, so "b" stays ahead of "a" until asMap sorts each level,
  // including objects inside arrays.
  EXPECT_EQ(Encode(*v), R"({"b":{"z":1,"a":[{"y":2,"x":3}]},"a":"\u003c\u0026\u003e\u2028"})");
  EXPECT_EQ(Encode(asMap(*v)), R"({"a":"\u003c\u0026\u003e\u2028","b":{"a":[{"x":3,"y":2}],"z":1}})");
  // Numbers of a map are untyped: written back in their shortest form.
  EXPECT_EQ(Encode(asMap(*parse("[1.0,2.5e3,1e21]"))), "[1,2500,1e+21]");
}

TEST(ServiceJson, StrictFieldsRefuseUnknownMembers) {
  auto v = parse(R"({"Account":"","BINDINGS":[]})");
  // Case is ignored, and the absent "rules" is no error: the check looks for extra members, not
  // for missing ones.
  EXPECT_TRUE(knownFields(*v, {"account", "bindings", "rules"}));
  auto extra = parse(R"({"account":"","extra":1})");
  auto r = knownFields(*extra, {"account", "bindings"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "json: unknown field \"extra\"");
}

}  // namespace
}  // namespace service
