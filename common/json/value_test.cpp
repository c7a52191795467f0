#include "common/json/value.h"

#include <gtest/gtest.h>

namespace tarvel::json {
namespace {

TEST(Value, IntegerKindsFollowTheSign) {
  EXPECT_EQ(Value(5).kind(), Kind::U64);
  EXPECT_EQ(Value(0).kind(), Kind::U64);
  EXPECT_EQ(Value(-5).kind(), Kind::I64);
  EXPECT_EQ(Value(1.0).kind(), Kind::Double);
}

TEST(Value, PythonTruth) {
  const Value falsy[] = {Value(), Value(false), Value(0), Value::i64(0), Value(0.0), Value(-0.0), Value(""),
                         Value(Array{}), Value(Object{})};
  for (const Value& v : falsy) EXPECT_FALSE(v.truthy());
  const Value truthy_values[] = {Value(true), Value(1), Value(-1), Value(0.5), Value("0"), Value(Array{Value()}),
                                 Value(Object{{"", Value()}})};
  for (const Value& v : truthy_values) EXPECT_TRUE(v.truthy());
  EXPECT_FALSE(truthy(nullptr));
}

TEST(Value, EqualityKeepsKindsAndIgnoresMemberOrder) {
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value::u64(0), Value::i64(0));
  EXPECT_EQ(Value(Array{Value(1), Value("a")}), Value(Array{Value(1), Value("a")}));
  EXPECT_NE(Value(Array{Value(1), Value("a")}), Value(Array{Value("a"), Value(1)}));
  Value a(Object{{"x", Value(1)}, {"y", Value(Array{Value(true)})}});
  Value b(Object{{"y", Value(Array{Value(true)})}, {"x", Value(1)}});
  EXPECT_EQ(a, b);
  b.as_object().set("z", Value());
  EXPECT_NE(a, b);
}

TEST(Value, ObjectSetReplacesInPlace) {
  Object o{{"a", Value(1)}, {"b", Value(2)}};
  o.set("a", Value(3));
  o.set("c", Value(4));
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "a");
  EXPECT_EQ(o[0].value, Value(3));
  EXPECT_EQ(o[2].key, "c");
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  EXPECT_EQ(o[1].key, "c");
}

}  // namespace
}  // namespace tarvel::json
