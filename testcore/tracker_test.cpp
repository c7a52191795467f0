/*
 * Checks the tracker's totals and ids, and over real loopback connections that a cut made before
 * attach still ends the connection.
 */
#include "testcore/tracker.h"

#include <gtest/gtest.h>

#include <regex>

namespace tarvel::testcore {
namespace {

using namespace std::chrono_literals;

struct Pair {
  sys::Socket near, far;
};

Pair connected_pair(sys::Listener& l) {
  auto a = sys::tcp_connect("127.0.0.1", l.port(), sys::deadline_in(2s));
  auto b = l.accept(sys::deadline_in(2s));
  EXPECT_TRUE(a && b);
  return Pair{std::move(*a), std::move(*b)};
}

TEST(Tracker, TotalsKeepClosedConnectionsAndIdsAreUnique) {
  Tracker t;
  auto a = t.open();
  auto b = t.open();
  EXPECT_NE(a->id, b->id);
  // The pattern pins the version digit 4 and the variant digit 8 to b.
  EXPECT_TRUE(std::regex_match(a->id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << a->id;
  a->counters.up = 10;
  a->counters.down = 100;
  b->counters.up = 1;
  t.close(a);
  t.close(a);  // a second close changes nothing
  json::Value s = t.snapshot();
  // 10 from the closed connection plus 1 from the open one.
  EXPECT_EQ(*s.get("uploadTotal"), json::Value::u64(11));
  EXPECT_EQ(*s.get("downloadTotal"), json::Value::u64(100));
  ASSERT_EQ(s.get("connections")->as_array().size(), 1u);
  EXPECT_EQ(*s.get("connections")->as_array()[0].get("id"), json::Value(b->id));
  // A closed connection can no longer be found by its id.
  EXPECT_FALSE(t.cut(a->id));
  EXPECT_TRUE(t.cut(b->id));
}

TEST(Tracker, CutBeforeTheRelayStartsStillEndsIt) {
  auto l = sys::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(l);
  Pair x = connected_pair(*l), y = connected_pair(*l);
  Tracker t;
  auto c = t.open();
  ASSERT_TRUE(t.cut(c->id));
  c->attach(&x.far, &y.far);
  char buf[8];
  auto n = x.near.read_some(buf, sizeof buf, sys::deadline_in(2s));
  // Zero bytes read is the end of stream that the shutdown inside attach causes; without it the
  // read would find nothing until its deadline.
  EXPECT_TRUE(n && *n == 0);
  c->detach();
  c->cut();  // after detach it touches no socket
}

}  // namespace
}  // namespace tarvel::testcore
