/*
 * Exercises the sockets against real loopback connections, with listeners on system-chosen ports.
 * The cases cover error kinds and texts, deadlines, address helpers, the closing drain, the relay,
 * and waking a blocked thread from another one. Several rely on timing: a short sleep lets the
 * other thread reach its wait, and wide margins tell a prompt wake-up from an expired deadline.
 */
#include "common/sys/socket.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tarvel::sys {
namespace {

using namespace std::chrono_literals;

TEST(Socket, ConnectToClosedPortIsRefusedInCoreWording) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port);
  // Nothing listens on the port, as long as no other program takes it after free_loopback_port
  // returns.
  auto s = tcp_connect("127.0.0.1", *port, deadline_in(2s));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, NetError::Kind::Refused);
  EXPECT_EQ(s.error().text, "connect: connection refused");
}

TEST(Socket, ReadPastDeadlineIsIoTimeout) {
  auto l = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // The connect succeeds although accept is never called, because the system completes the
  // handshake for the backlog. No one writes, so the read can only time out.
  auto c = tcp_connect("127.0.0.1", l->port(), deadline_in(2s));
  ASSERT_TRUE(c);
  char b[4];
  auto r = c->read_some(b, sizeof b, deadline_in(50ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::Timeout);
  EXPECT_EQ(r.error().text, "i/o timeout");
}

// The close drain stops at its byte limit at once, and below it waits out its time for
// a peer that sends no more and does not close.
TEST(Socket, LingerCloseDrainsUpToItsLimit) {
  // The first size is 65536 + 8192 = 73728 bytes, past the limit; the second is 57344, below it.
  for (std::size_t sent : {Socket::kLingerDrainLimit + 8192, Socket::kLingerDrainLimit - 8192}) {
    auto l = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(l);
    auto peer = tcp_connect("127.0.0.1", l->port(), deadline_in(2s));
    ASSERT_TRUE(peer);
    auto s = l->accept(deadline_in(2s));
    ASSERT_TRUE(s);
    ASSERT_TRUE(peer->write_all(std::string(sent, 'x'), deadline_in(2s)));
    // Gives the bytes time to arrive, so that the measurement covers the drain and not the
    // transfer.
    std::this_thread::sleep_for(50ms);
    auto begun = std::chrono::steady_clock::now();
    s->linger_close(1s);
    auto took = std::chrono::steady_clock::now() - begun;
    // The limit of 500 ms is half the one-second wait, and 900 ms leaves some slack below it.
    if (sent > Socket::kLingerDrainLimit) EXPECT_LT(took, 500ms) << sent;
    else EXPECT_GE(took, 900ms) << sent;
  }
}

TEST(Socket, BusyPortAndBadInterfaceAreErrors) {
  auto l = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // The first listener is still alive and holds the port.
  auto again = Listener::bind("127.0.0.1", l->port());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text.find("address already in use"), std::string::npos) << again.error().text;
  auto c = tcp_connect("127.0.0.1", l->port(), deadline_in(2s), "no-such-if0");
  EXPECT_FALSE(c);
}

TEST(Socket, AddressHelpers) {
  EXPECT_TRUE(is_ip_literal("127.0.0.1"));
  EXPECT_TRUE(is_ip_literal("::1"));
  EXPECT_TRUE(is_ip_literal("[::1]"));
  EXPECT_FALSE(is_ip_literal("localhost"));
  EXPECT_FALSE(is_ip_literal("1.2.3"));
  EXPECT_TRUE(is_loopback_ip("127.5.0.1"));
  EXPECT_TRUE(is_loopback_ip("::1"));
  EXPECT_FALSE(is_loopback_ip("0.0.0.0"));
  EXPECT_FALSE(is_loopback_ip("10.0.0.1"));
  EXPECT_EQ(join_host_port("::1", 80), "[::1]:80");
  EXPECT_EQ(join_host_port("a.b", 8080), "a.b:8080");
  // The top-level domain "invalid" is reserved and never resolves.
  auto r = resolve_host("name.invalid");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::NoSuchHost);
}

TEST(Socket, RelayCopiesBothWaysWithHalfCloseAndCounts) {
  auto l = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // client <-> [a relay b] <-> server
  auto client = tcp_connect("127.0.0.1", l->port(), deadline_in(2s));
  ASSERT_TRUE(client);
  auto a = l->accept(deadline_in(2s));
  ASSERT_TRUE(a);
  auto l2 = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(l2);
  auto b = tcp_connect("127.0.0.1", l2->port(), deadline_in(2s));
  ASSERT_TRUE(b);
  auto server = l2->accept(deadline_in(2s));
  ASSERT_TRUE(server);

  RelayCounters counters;
  std::thread t([&] { relay(*a, *b, counters); });
  // Far more than the relay's 32 KiB buffer, so each direction needs many rounds and partial
  // sends.
  std::string big(300000, 'x');
  // Both sides write a lot before reading: a relay that blocks one way on the other stalls.
  std::thread w1([&] { ASSERT_TRUE(client->write_all(big, deadline_in(10s))); client->shutdown_write(); });
  std::thread w2([&] { ASSERT_TRUE(server->write_all(big + "yy", deadline_in(10s))); server->shutdown_write(); });
  // Reads to the end of the stream. It finishes promptly only if the relay passes the half close
  // on.
  auto drain = [](Socket& s) {
    std::string got;
    char buf[8192];
    while (true) {
      auto n = s.read_some(buf, sizeof buf, deadline_in(10s));
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  };
  std::string at_server, at_client;
  std::thread r1([&] { at_server = drain(*server); });
  at_client = drain(*client);
  r1.join();
  w1.join();
  w2.join();
  t.join();
  EXPECT_EQ(at_server.size(), big.size());
  // The two directions differ by two bytes, so swapped counters or directions would fail: 300000
  // up, 300002 down.
  EXPECT_EQ(at_client.size(), big.size() + 2);
  EXPECT_EQ(counters.up.load(), big.size());
  EXPECT_EQ(counters.down.load(), big.size() + 2);
}

TEST(Socket, ShutdownFromAnotherThreadEndsRelay) {
  auto l = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto c1 = tcp_connect("127.0.0.1", l->port(), deadline_in(2s));
  // Each accept follows its own connect, so c1 pairs with a and c2 with b.
  auto a = l->accept(deadline_in(2s));
  auto c2 = tcp_connect("127.0.0.1", l->port(), deadline_in(2s));
  auto b = l->accept(deadline_in(2s));
  ASSERT_TRUE(c1 && a && c2 && b);
  RelayCounters counters;
  std::thread t([&] { relay(*a, *b, counters); });
  std::this_thread::sleep_for(50ms);
  a->shutdown_both();
  b->shutdown_both();
  t.join();
  char buf[4];
  auto n = c1->read_some(buf, sizeof buf, deadline_in(2s));
  // Either an end of stream or an error will do; what matters is that the peer's connection has
  // ended.
  EXPECT_TRUE(!n || *n == 0);
}

TEST(Socket, ShutdownFromAnotherThreadEndsAWaitingRead) {
  auto l = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto c = tcp_connect("127.0.0.1", l->port(), deadline_in(2s));
  auto a = l->accept(deadline_in(2s));
  ASSERT_TRUE(c && a);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    a->shutdown_both();
  });
  char buf[4];
  auto start = std::chrono::steady_clock::now();
  auto n = a->read_some(buf, sizeof buf, deadline_in(5s));
  t.join();
  EXPECT_TRUE(!n || *n == 0);
  // The read's own deadline is five seconds, so returning within two shows that the shutdown woke
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The peer sees the end of the stream.
  auto seen = c->read_some(buf, sizeof buf, deadline_in(2s));
  EXPECT_TRUE(seen && *seen == 0);
}

TEST(Listener, ShutdownWakesAccept) {
  auto l = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(l);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    l->shutdown();
  });
  auto s = l->accept(deadline_in(5s));
  t.join();
  ASSERT_FALSE(s);
  // Kind Closed rather than Timeout shows that shutdown ended the wait, not the deadline.
  EXPECT_EQ(s.error().kind, NetError::Kind::Closed);
}

}  // namespace
}  // namespace tarvel::sys
