#include "testcore/inbound.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::testcore {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Socks5Inbound, Greeting) {
  EXPECT_EQ(parse_socks5_greeting("").state, Parsed::NeedMore);
  EXPECT_EQ(parse_socks5_greeting(bytes({5, 2, 0})).state, Parsed::NeedMore);
  auto ok = parse_socks5_greeting(bytes({5, 2, 2, 0, 9}));
  ASSERT_EQ(ok.state, Parsed::Done);
  EXPECT_TRUE(ok.value.offers_no_auth);
  EXPECT_EQ(ok.consumed, 4u);
  auto auth_only = parse_socks5_greeting(bytes({5, 1, 2}));
  ASSERT_EQ(auth_only.state, Parsed::Done);
  EXPECT_FALSE(auth_only.value.offers_no_auth);
  EXPECT_EQ(parse_socks5_greeting(bytes({4, 1, 0})).state, Parsed::Error);
  EXPECT_EQ(parse_socks5_greeting(bytes({5, 0})).state, Parsed::Error);
}

TEST(Socks5Inbound, Requests) {
  struct Case {
    std::string data;
    Parsed state;
    std::string host;
    int port;
  } cases[] = {
      {bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}), Parsed::Done, "127.0.0.1", 8080},
      {bytes({5, 1, 0, 3, 9}) + "localhost" + bytes({0, 80}), Parsed::Done, "localhost", 80},
      {bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}), Parsed::Done, "0:0:0:0:0:0:0:1", 256},
      {bytes({5, 1, 0, 3, 9}) + "local", Parsed::NeedMore, "", 0},
      {bytes({5, 1, 0}), Parsed::NeedMore, "", 0},
      {bytes({5, 1, 0, 3, 0, 0, 80}), Parsed::Error, "", 0},           // empty name
      {bytes({5, 1, 0, 3, 3}) + "a b" + bytes({0, 80}), Parsed::Error, "", 0},
      {bytes({5, 1, 0, 9, 0, 0}), Parsed::Error, "", 0},               // address type
      {bytes({5, 1, 1, 1, 1, 2, 3, 4, 0, 1}), Parsed::Error, "", 0},   // reserved byte
      {bytes({4, 1, 0, 1}), Parsed::Error, "", 0},
  };
  for (const auto& c : cases) {
    auto r = parse_socks5_request(c.data);
    EXPECT_EQ(r.state, c.state) << c.host;
    if (c.state == Parsed::Done) {
      EXPECT_EQ(r.value.host, c.host);
      EXPECT_EQ(r.value.port, c.port);
      EXPECT_EQ(r.value.command, 1);
      EXPECT_EQ(r.consumed, c.data.size());
    }
  }
  EXPECT_EQ(socks5_reply(5), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(HttpInbound, ConnectAndPlainRequests) {
  auto c = parse_http_proxy_head("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nextra");
  ASSERT_EQ(c.state, Parsed::Done);
  EXPECT_TRUE(c.value.connect);
  EXPECT_EQ(c.value.host, "example.com");
  EXPECT_EQ(c.value.port, 443);
  EXPECT_EQ(c.consumed, std::string("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n").size());

  auto v6 = parse_http_proxy_head("CONNECT [::1]:8443 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(v6.state, Parsed::Done);
  EXPECT_EQ(v6.value.host, "::1");

  auto g = parse_http_proxy_head(
      "GET http://localhost:8080/ok?x=1 HTTP/1.1\r\nHost: localhost:8080\r\nProxy-Authorization: Basic eA==\r\n"
      "Proxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n");
  ASSERT_EQ(g.state, Parsed::Done);
  EXPECT_FALSE(g.value.connect);
  EXPECT_EQ(g.value.host, "localhost");
  EXPECT_EQ(g.value.port, 8080);
  EXPECT_EQ(g.value.forward_head,
            "GET /ok?x=1 HTTP/1.1\r\nHost: localhost:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n");

  auto no_host = parse_http_proxy_head("GET http://h.example HTTP/1.0\r\n\r\n");
  ASSERT_EQ(no_host.state, Parsed::Done);
  EXPECT_EQ(no_host.value.port, 80);
  EXPECT_EQ(no_host.value.forward_head, "GET / HTTP/1.0\r\nHost: h.example\r\nConnection: close\r\n\r\n");
}

TEST(HttpInbound, RefusesGarbage) {
  const char* bad[] = {
      "GET /relative HTTP/1.1\r\n\r\n",         // not a proxy request
      "CONNECT example.com HTTP/1.1\r\n\r\n",   // no port
      "CONNECT a:0 HTTP/1.1\r\n\r\n",
      "CONNECT a:70000 HTTP/1.1\r\n\r\n",
      "CONNECT [::1 HTTP/1.1\r\n\r\n",
      "GET http://a b/ HTTP/1.1\r\n\r\n",
      "GET http://u@h/ HTTP/1.1\r\n\r\n",
      "GET http:/// HTTP/1.1\r\n\r\n",
      "GET http://h/ HTTP/3\r\n\r\n",
      "GET http://h/ HTTP/1.1\r\nno colon\r\n\r\n",
      "\x16\x03\x01",
  };
  for (const char* b : bad) EXPECT_EQ(parse_http_proxy_head(b).state, Parsed::Error) << b;
  EXPECT_EQ(parse_http_proxy_head("CONNECT a:1 HTTP/1.1\r\n").state, Parsed::NeedMore);
  EXPECT_EQ(parse_http_proxy_head(std::string(kMaxProxyHead + 1, 'G')).state, Parsed::Error);
}

}  // namespace
}  // namespace tarvel::testcore

namespace tarvel::testcore {
namespace {

TEST(Socks5Credentials, UsernameAndPassword) {
  const std::string full = std::string("\x01\x04user\x06secret", 13);
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_EQ(parse_socks5_credentials(full.substr(0, n)).state, Parsed::NeedMore) << n;
  }
  auto r = parse_socks5_credentials(full + "rest");
  ASSERT_EQ(r.state, Parsed::Done);
  EXPECT_EQ(r.value.username, "user");
  EXPECT_EQ(r.value.password, "secret");
  EXPECT_EQ(r.consumed, full.size());
  EXPECT_EQ(parse_socks5_credentials(std::string("\x05\x01", 2)).state, Parsed::Error);
  EXPECT_TRUE(parse_socks5_greeting(std::string("\x05\x02\x00\x02", 4)).value.offers_password);
  auto head = parse_http_proxy_head("CONNECT a.test:443 HTTP/1.1\r\nProxy-Authorization:  Basic dTpw \r\n\r\n");
  ASSERT_EQ(head.state, Parsed::Done);
  EXPECT_EQ(head.value.proxy_authorization, "Basic dTpw");
}

}  // namespace
}  // namespace tarvel::testcore
