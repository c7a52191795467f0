#include "probe/protocol.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/json/reader.h"

// g++ 12 at -O3 takes std::string assignments of short literals here for overlapping copies
// (GCC bug 105651, a false positive); only that warning is off, and only in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace probe {
namespace {

TEST(DecodeCommand, FillsMembersWhateverTheirCase) {
  auto c = decodeCommand(
      R"({"OP":"listen","Id":"x1","CORE":"/c","dir":"/d","config":{"proxies":[{"port":443}]},)"
      R"("Names":["a","b"],"url":"http://u","INTERFACE":"eth0","port":7890,"device":"TarvelTun",)"
      R"("diagnostic":true,"settings":{"routes":[]},"extra":[1,2]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->op, "listen");
  EXPECT_EQ(c->id, "x1");
  EXPECT_EQ(c->core, "/c");
  EXPECT_EQ(c->dir, "/d");
  EXPECT_EQ(c->names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->url, "http://u");
  EXPECT_EQ(c->interfaceName, "eth0");
  EXPECT_EQ(c->port, 7890);
  EXPECT_EQ(c->device, "TarvelTun");
  EXPECT_TRUE(c->diagnostic);
  ASSERT_TRUE(c->settings);
  EXPECT_TRUE(c->settings->is_object());
  ASSERT_TRUE(c->config);
  // Numbers inside the configuration are doubles, written back without a fraction.
  const json::Value& port = (*c->config->find("proxies")).as_array()[0].as_object().find("port")[0];
  EXPECT_TRUE(port.is_double());
  event e;
  e.kind = "config";
  e.config = c->config;
  EXPECT_EQ(encodeEvent(e), R"({"kind":"config","id":"","config":{"proxies":[{"port":443}]}})"
                            "\n");
}

TEST(DecodeCommand, NullAndMissingLeaveFieldsEmpty) {
  auto c = decodeCommand(R"({"op":null,"id":"a","names":null,"port":null,"config":null,"diagnostic":null,)"
                         R"("id":"b"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->op, "");
  EXPECT_EQ(c->id, "b");  // a later member wins
  EXPECT_TRUE(c->names.empty());
  EXPECT_EQ(c->port, 0);
  EXPECT_FALSE(c->config);
  EXPECT_FALSE(c->diagnostic);
  EXPECT_FALSE(c->settings);

  auto withNull = decodeCommand(R"({"settings":null})");
  ASSERT_TRUE(withNull && withNull->settings);
  EXPECT_TRUE(withNull->settings->is_null());

  // A null line decodes to a command with nothing in it.
  auto nothing = decodeCommand("null");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->op, "");
}

TEST(DecodeCommand, WrongTypesMakeTheLineMalformed) {
  const char* lines[] = {
      "",
      " ",
      R"({"op":"test","id":"a1","names":"x"})",
      R"({"names":[1]})",
      R"({"port":"80"})",
      R"({"port":1.5})",
      R"({"port":1e2})",
      R"({"port":18446744073709551615})",
      R"({"diagnostic":"true"})",
      R"({"config":[]})",
      R"({"config":"x"})",
      R"({"id":7})",
      R"({"op":1})",
      R"([{"op":"test"}])",
      R"("test")",
      R"({"op":"test"} {"op":"test"})",
      R"({"op":"test"}x)",
      R"({"op":"test",})",
      "{\"op\":\"te\xffst\"}",
  };
  for (const char* line : lines) EXPECT_FALSE(decodeCommand(line)) << line;
}

TEST(DecodeCommand, NegativePortIsKept) {
  auto c = decodeCommand(R"({"port":-5})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->port, -5);
}

TEST(PartialID, ReadsTheIdAsFarAsTheLineAllows) {
  struct Case {
    const char* line;
    const char* id;
  } cases[] = {
      {"", ""},
      {R"({"op":"test","id":"a1","names":"x"})", "a1"},
      {R"({"id":7})", ""},
      {R"({"id":"x","id":"y"})", "x"},
      {R"({"ID":"z","op":1})", ""},  // exact name only
      {R"({"a":{"b":[1,"x",{"c":null}]},"d":-1.5e3,"id":"q", broken)", "q"},
      {R"({"id":"q")", "q"},
      {R"({"id":"\u003c\u0026\u003e"})", "<&>"},
      {R"({"a":1x,"id":"q"})", ""},
      {R"({"a":01,"id":"q"})", ""},
      {R"({"a" "b","id":"q"})", ""},
      {R"({"a":"b" "id":"q"})", ""},
      {R"({"a":tru,"id":"q"})", ""},
      {R"({} )", ""},
      {R"(["id","q"])", ""},
      {R"(  {  "id" :  "sp"  })", "sp"},
      {"{\"a\":\"\x01\",\"id\":\"q\"}", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(partialID(c.line), c.id) << c.line;
}

TEST(EncodeEvent, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  struct Case {
    event e;
    const char* line;
  } cases[] = {
      {event::error("", "请求格式错误"), R"({"kind":"error","id":"","detail":"请求格式错误"})"},
      {[] {
         event e;
         e.kind = "result";
         e.id = "t";
         e.name = "n1";
         e.connection = "ok";
         e.latency = 0;
         e.detail = "d";
         return e;
       }(),
       R"({"kind":"result","id":"t","name":"n1","connection":"ok","latency":0,"detail":"d"})"},
      {[] {
         event e;
         e.kind = "done";
         e.id = "t";
         e.cancelled = true;
         e.elapsed_ms = 12;
         return e;
       }(),
       R"({"kind":"done","id":"t","elapsed_ms":12,"cancelled":true})"},
      {[] {
         event e;
         e.kind = "done";
         e.id = "t";
         return e;
       }(),
       R"({"kind":"done","id":"t"})"},
      {[] {
         event e = event::error("", "读取请求失败，请检查输入长度和连接");
         e.fatal = true;
         return e;
       }(),
       R"({"kind":"error","id":"","detail":"读取请求失败，请检查输入长度和连接","fatal":true})"},
      {[] {
         event e;
         e.kind = "exit";
         e.id = "x";
         e.name = "a<b>&c";
         e.ip = "2001:db8::1";
         return e;
       }(),
       R"({"kind":"exit","id":"x","name":"a\u003cb\u003e\u0026c","ip":"2001:db8::1"})"},
      {[] {
         event e;
         e.kind = "config";
         e.id = "n";
         e.config = json::Object{};
         return e;
       }(),
       R"({"kind":"config","id":"n","config":{}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeEvent(c.e), std::string(c.line) + "\n");
}

TEST(EncodeEvent, SortsConfigKeysAndWritesShortestNumbers) {
  auto config = json::parse_json_text(
      R"({"z":1,"a":{"y":[{"b":2,"a":1}],"x":0.5},"m":"\u2028\u2029<é>","n":1e21,"é":true,"k":443.0,"j":-0.0,"i":1e-7})");
  ASSERT_TRUE(config);
  event e;
  e.kind = "config";
  e.id = "b";
  e.config = config->as_object();
  EXPECT_EQ(encodeEvent(e),
            R"({"kind":"config","id":"b","config":{"a":{"x":0.5,"y":[{"a":1,"b":2}]},"i":1e-7,"j":-0,"k":443,)"
            R"("m":"\u2028\u2029\u003cé\u003e","n":1e+21,"z":1,"é":true}})"
            "\n");
}

TEST(Writer, WritesEachEventAsOneLine) {
  std::ostringstream out;
  writer w(out);
  w.send(event::error("a", "x"));
  w.send(event::error("b", "y"));
  EXPECT_EQ(out.str(), "{\"kind\":\"error\",\"id\":\"a\",\"detail\":\"x\"}\n{\"kind\":\"error\",\"id\":\"b\",\"detail\":\"y\"}\n");
}

}  // namespace
}  // namespace probe
