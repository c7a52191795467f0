/*
 * Tests how request text is decoded and how a reply is written, using literal JSON and no pipe.
 * Accepted input comes first, then refused input, then the two forms of a reply.
 */
#include "service/request.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(DecodeRequest, FieldsMatchWithoutCaseAndNullLeavesThemEmpty) {
  auto r = decodeRequest(R"({"OP":"controller","proxyworker":true,"Method":"GET","PATH":"/x","body":null,
      "Id":"abc","offset":12,"unknown":[1],"node":{"Name":"n","port":1},"settings":{"app_capture":true},
      "spec":{"account":""}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Op, "controller");
  EXPECT_TRUE(r->ProxyWorker);
  EXPECT_EQ(r->Method, "GET");
  EXPECT_EQ(r->Path, "/x");
  // A null body leaves the optional empty, which is not the same as an empty text.
  EXPECT_FALSE(r->Body);
  EXPECT_EQ(r->ID, "abc");
  EXPECT_EQ(r->Offset, 12);
  ASSERT_TRUE(r->Node);
  EXPECT_TRUE(r->Settings.Capture);
  ASSERT_TRUE(r->Spec);
  EXPECT_TRUE(r->Spec->is_object());

  auto empty = decodeRequest("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Op, "");
  // A missing spec leaves the optional empty, while the null below fills it with a null value. For
  // node, null means empty.
  EXPECT_FALSE(empty->Spec);
  auto nullSpec = decodeRequest(R"({"spec":null,"node":null})");
  ASSERT_TRUE(nullSpec);
  ASSERT_TRUE(nullSpec->Spec);
  EXPECT_TRUE(nullSpec->Spec->is_null());
  EXPECT_FALSE(nullSpec->Node);
}

TEST(DecodeRequest, WrongKindsFailTheWholeRequest) {
  // The offset 9223372036854775808 is one above INT64_MAX. The last two texts are broken JSON, the
  // others well-formed values of a wrong kind.
  const char* bad[] = {"[]", "1", R"("hello")", R"({"op":5})", R"({"proxyWorker":"yes"})", R"({"offset":1.5})",
                       R"({"offset":"1"})", R"({"offset":9223372036854775808})", R"({"node":[]})",
                       R"({"settings":[]})", R"({"body":1})", "{", R"({"op":"hello"} x)"};
  for (const char* text : bad) EXPECT_FALSE(decodeRequest(text)) << text;
  // The lowest 64-bit value is still accepted.
  auto negative = decodeRequest(R"({"offset":-9223372036854775808})");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->Offset, INT64_MIN);
}

TEST(Reply, HasExactlyOneMember) {
  EXPECT_EQ(Encode(reply(Value())), R"({"value":null})");
  EXPECT_EQ(Encode(reply(Value(7))), R"({"value":7})");
  // The message becomes a plain string; the second member of Error does not appear.
  EXPECT_EQ(Encode(reply(std::unexpected(Error{"服务内核已停止", {}}))), R"({"error":"服务内核已停止"})");
}

}  // namespace
}  // namespace service
