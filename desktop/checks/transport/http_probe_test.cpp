#include "desktop/checks/transport/http_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "common/sys/outside_endpoints.h"
#include "common/sys/socket.h"
#include "desktop/checks/transport/check_transport.h"
#include "tests/helpers/scripted_https_server.h"

namespace tarvel::checks {

// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints the kind and
// text instead of the object's bytes.
void PrintTo(const ProbeError& e, std::ostream* os) { *os << probe_error_name(e.kind) << " \"" << e.text << "\""; }

namespace {

using namespace std::chrono_literals;
using testing::TestCa;
using testing::ScriptedHttpsServer;
using testing::http_reply;

// One HTTPS stand-in per process on 127.0.0.1 (its port is the process's HTTPS port, read
// once) whose answer each test sets, and a second one on 127.0.0.10, which the test
// certificate does not name.
struct StandIns : ::testing::Environment {
  TestCa ca;
  testing::TempDir dir;
  // Guards answer, which the test thread replaces while the servers' handler may be reading it.
  std::mutex mutex;
  // Stays in force until a test sets its own; an answer set by one test remains for the next.
  ScriptedHttpsServer::Handler answer = [](const std::string&) { return http_reply(200, "ok"); };
  std::unique_ptr<ScriptedHttpsServer> main_server;
  std::unique_ptr<ScriptedHttpsServer> unnamed_server;

  // The order matters: the certificates come before the servers that present them, the first
  // server before the second that reuses its port, and the file and variable last, once the port
  // is known.
  void SetUp() override {
    ASSERT_TRUE(ca.ok());
    auto handler = [this](const std::string& request) {
      ScriptedHttpsServer::Handler current;
      {
        // The handler is copied under the lock and called after it is released, so a slow answer
        // does not hold up set_answer.
        std::lock_guard lock(mutex);
        current = answer;
      }
      return current(request);
    };
    // Port 0 lets the system choose a free port, so parallel runs do not collide.
    main_server = std::make_unique<ScriptedHttpsServer>(ca, "127.0.0.1", 0, handler);
    ASSERT_TRUE(main_server->ok());
    unnamed_server = std::make_unique<ScriptedHttpsServer>(ca, "127.0.0.10", main_server->port(), handler);
    std::string file = dir.path() + "/endpoints.json";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the variable points to it.
    std::ofstream(file) << "{\"tls_ca_file\": \"" << ca.ca_file() << "\", \"https_port\": " << main_server->port()
                        << ", \"check_hosts\": {\"variations\": \"127.0.0.1\"}}";
    ::setenv("TARVEL_TEST_ENDPOINTS", file.c_str(), 1);
  }
  // The servers go while the environment's other fields still exist, because their handler
  // captures this and uses the mutex and the answer.
  void TearDown() override {
    unnamed_server.reset();
    main_server.reset();
  }
  void set_answer(ScriptedHttpsServer::Handler h) {
    std::lock_guard lock(mutex);
    answer = std::move(h);
  }
};

// GoogleTest takes ownership, so nothing here deletes it. Registration happens during static
// initialisation, but SetUp runs only once the tests are started.
StandIns* const stand_ins = static_cast<StandIns*>(::testing::AddGlobalTestEnvironment(new StandIns));

// The bytes go out just as given, malformed or not, and the same for each request until the next
// call. The lambda holds its own copy of the string.
void answer_with(std::string raw) {
  stand_ins->set_answer([raw](const std::string&) { return raw; });
}

// Holds copies, because an HttpResponse points at its connection and that ends when exchange
// returns.
struct Exchange {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
};

// Runs one whole request and returns the error of the first step that fails. No
// connect_with_timeout call is made, so send_request has to open the stream itself. The connection
// is a local that must outlive read_body, which reaches it through the response's pointer.
std::expected<Exchange, ProbeError> exchange(std::string_view method, std::uint64_t max_bytes = 1 << 20,
                                              const Headers& headers = {}) {
  HttpConnection c = open_http_connection("127.0.0.1", std::nullopt, 5);
  if (auto sent = send_request(c, method, "/", headers); !sent) return std::unexpected(sent.error());
  auto response = get_response(c);
  if (!response) return std::unexpected(response.error());
  auto body = read_body(*response, max_bytes);
  if (!body) return std::unexpected(body.error());
  return Exchange{response->status, response->headers, *body};
}

TEST(HttpProbe, BodyFramingFollowsMethodStatusAndHeaders) {
  struct Case {
    const char* name;
    std::string method;
    std::string reply;
    std::string body;
  };
  // The first five bytes of "helloEXTRA" are the body when the length is 5 or +5. HEAD and 204
  // have no body whatever their headers say. With "gzip, chunked" the chunks of 3 and 2 bytes join
  // to "abcde" and nothing is decompressed, while gzip alone leaves Content-Length 3 to cut
  // "abcdef" to "abc". A length that is negative or not a number is ignored, and the body runs
  // until the peer closes.
  const Case cases[] = {
      {"content length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "hello"},
      {"plus sign", "GET", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhelloEXTRA", "hello"},
      {"head ignores length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", ""},
      {"204 ignores chunked", "GET", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", ""},
      {"gzip then chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "abcde"},
      {"gzip alone falls back", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabcdef", "abc"},
      {"negative length reads to close", "GET", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nall of it", "all of it"},
      {"wordy length reads to close", "GET", "HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\nall of it", "all of it"},
      {"chunk extension", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
       "hello"},
      {"continue then final", "GET", "HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "ok"},
      {"no reason", "GET", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.reply);
    auto got = exchange(c.method);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->body, c.body);
  }
  // The interim 100 answer's X-A header must not leak into the final answer's list.
  answer_with("HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-B: 2\r\nContent-Length: 0\r\n\r\n");
  auto continued = exchange("GET");
  ASSERT_TRUE(continued);
  EXPECT_EQ(continued->headers, (Headers{{"X-B", "2"}, {"Content-Length", "0"}}));
}

TEST(HttpProbe, MalformedAnswersFailWithTheirTexts) {
  // The name, colon and space are 8 bytes, so this line is 70008 bytes with no line end, past the
  // 65536 limit.
  std::string long_line = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'a');
  struct Case {
    const char* name;
    std::string reply;
    ProbeError error;
  };
  // A peer that stops early is a reset, while a malformed status line or an oversized header line
  // is reported as other. The counts cover body bytes only: the cut chunk gives 2 from the whole
  // chunk plus 3 of the promised 9, so 5, and the fixed length gives 4 of 10, so 6 more expected.
  // An unreadable chunk size counts as an incomplete read too.
  const Case cases[] = {
      {"closed unanswered", "", ProbeError::reset("Remote end closed connection without response")},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", ProbeError::other("BadStatusLine: HTTP/1.1 20 OK")},
      {"bad version", "HTPT/1.1 200 OK\r\n\r\n", ProbeError::other("BadStatusLine: HTPT/1.1 200 OK")},
      {"two spaces", "HTTP/1.1  200 OK\r\n\r\n", ProbeError::other("BadStatusLine: HTTP/1.1  200 OK")},
      {"status below 100", "HTTP/1.1 099 Low\r\n\r\n", ProbeError::other("BadStatusLine: HTTP/1.1 099 Low")},
      {"endless line", long_line, ProbeError::other("got more than 65536 bytes when reading header line")},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       ProbeError::reset("IncompleteRead(0 bytes read)")},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n9\r\nabc",
       ProbeError::reset("IncompleteRead(5 bytes read)")},
      {"fixed length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd",
       ProbeError::reset("IncompleteRead(4 bytes read, 6 more expected)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.reply);
    auto got = exchange("GET");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(HttpProbe, HeaderLinesAreBoundedContinuationsIncluded) {
  // Builds headers + continuations + 1 lines after the status line, the extra one being
  // Content-Length.
  auto head = [](int headers, int continuations) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < headers; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
    for (int i = 0; i < continuations; ++i) out += "\tmore\r\n";
    return out + "Content-Length: 0\r\n\r\n";
  };
  answer_with(head(99, 0));  // with Content-Length: exactly 100
  EXPECT_TRUE(exchange("GET"));
  // 100 headers plus Content-Length make 101, one over the limit.
  answer_with(head(100, 0));
  EXPECT_EQ(exchange("GET").error(), ProbeError::other("got more than 100 headers"));
  // A continuation line is no free pass: a hostile peer cannot grow one header forever.
  answer_with(head(90, 10));
  // 90 headers, 10 continuation lines and Content-Length make 101 lines, though they would fold
  // into only 91 headers.
  EXPECT_EQ(exchange("GET").error(), ProbeError::other("got more than 100 headers"));

  // The folded line is trimmed and joined with one space, so "1" and "\t2 " give "1 2". A line
  // without a colon is dropped without failing the answer, and the headers after it are still
  // read.
  answer_with("HTTP/1.1 200 OK\r\nX-A: 1\r\n\t2 \r\nNoColon\r\nContent-Length: 0\r\n\r\n");
  auto folded = exchange("GET");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->headers, (Headers{{"X-A", "1 2"}, {"Content-Length", "0"}}));
}

TEST(HttpProbe, RequestHeadIsFixedAndCallerHeadersReplaceTheAutomaticOnes) {
  answer_with(http_reply(200, ""));
  struct Case {
    Headers headers;
    std::string head;
  };
  // Names match without regard to case. A caller's Host or Accept-Encoding suppresses the
  // automatic line and is written in the caller's own spelling and place. In the third case Host
  // comes fourth, so it is not noticed and both Host lines are sent.
  const Case cases[] = {
      {{{"User-Agent", "U"}},
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: identity\r\nUser-Agent: U\r\n\r\n"},
      {{{"A", "1"}, {"B", "2"}, {"host", "h.example"}},
       "GET / HTTP/1.1\r\nAccept-Encoding: identity\r\nA: 1\r\nB: 2\r\nhost: h.example\r\n\r\n"},
      {{{"A", "1"}, {"B", "2"}, {"C", "3"}, {"Host", "late"}},  // only the first three are looked at
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: identity\r\nA: 1\r\nB: 2\r\nC: 3\r\nHost: late\r\n\r\n"},
      {{{"ACCEPT-ENCODING", "br"}}, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nACCEPT-ENCODING: br\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // The log spans the whole run, so the new request is found by comparing with the size before
    // the exchange.
    std::size_t before = stand_ins->main_server->requests().size();
    ASSERT_TRUE(exchange("GET", 10, c.headers));
    auto requests = stand_ins->main_server->requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back(), c.head);
  }
}

// A CONNECT proxy on loopback: answers the CONNECT with `answer` and, when `relay` is set,
// then carries bytes to the stand-in.
class ConnectProxy {
 public:
  // The listener is bound before the thread starts, so port() is valid as soon as the object
  // exists. Only one client is served, which is why each case builds its own proxy.
  ConnectProxy(std::string answer, bool relay) {
    listener_ = *sys::Listener::bind("127.0.0.1", 0);
    thread_ = std::thread([this, answer, relay] {
      auto client = listener_.accept(sys::deadline_in(10s));
      if (!client) return;
      std::string head;
      char byte;
      // Reading a byte at a time stops exactly at the blank line, so what the client sends next,
      // its TLS hello, is left in the socket for the relay.
      while (!head.ends_with("\r\n\r\n")) {
        auto n = client->read_some(&byte, 1, sys::deadline_in(5s));
        if (!n || *n == 0) return;
        head.push_back(byte);
      }
      {
        // The head is stored before the answer is written, so a client that has its answer can
        // already be matched with a complete head().
        std::lock_guard lock(mutex_);
        head_ = head;
      }
      (void)client->write_all(answer, sys::deadline_in(5s));
      // Returning ends the client socket's scope. With an empty answer the client therefore sees a
      // close and no reply.
      if (!relay) return;
      auto upstream = sys::tcp_connect("127.0.0.1", stand_ins->main_server->port(), sys::deadline_in(5s));
      if (!upstream) return;
      sys::RelayCounters counters;
      sys::relay(*client, *upstream, counters);
    });
  }
  // The listener is shut down before the join, because the thread may still be waiting in accept,
  // whose own deadline is ten seconds.
  ~ConnectProxy() {
    listener_.shutdown();
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  std::string head() {
    std::lock_guard lock(mutex_);
    return head_;
  }

 private:
  sys::Listener listener_;
  // Guards head_, written by the proxy's thread and read by the test's.
  std::mutex mutex_;
  std::string head_;
  std::thread thread_;
};

TEST(HttpProbe, TunnelAnswersDecideTheConnection) {
  answer_with(http_reply(200, "tunnelled"));
  std::string port = std::to_string(stand_ins->main_server->port());
  struct Case {
    const char* name;
    std::string answer;
    bool relay;
    std::optional<ProbeError> error;
  };
  // Both CRLF and bare newlines may end the proxy's head, and its extra headers are skipped. A
  // refusal puts the proxy's status and reason into the error text. A proxy that closes unanswered
  // gives the same error as a server that does.
  const Case cases[] = {
      {"crlf", "HTTP/1.1 200 Connection established\r\nX: y\r\n\r\n", true, std::nullopt},
      {"bare newlines", "HTTP/1.0 200 OK\n\n", true, std::nullopt},
      {"refused", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false,
       ProbeError::other("Tunnel connection failed: 407 Proxy Authentication Required")},
      {"closed", "", false, ProbeError::reset("Remote end closed connection without response")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy(c.answer, c.relay);
    ProbeRequest request;
    request.max_bytes = 100;
    auto got = check_transport()->request(ProxyEndpoint{"127.0.0.1", proxy.port()}, "127.0.0.1", "/", request);
    // Checked for failures as well as successes: the CONNECT line and Host both name the target
    // with the port the client would have dialled directly, not the proxy's port.
    EXPECT_EQ(proxy.head(), "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->body, "tunnelled");
    }
  }
}

// A plain TCP peer that does `act` with each accepted socket.
class RawPeer {
 public:
  // Accepts a single client. Its socket lives until act returns, so act decides when the client
  // sees the connection end.
  explicit RawPeer(std::function<void(sys::Socket&)> act) {
    listener_ = *sys::Listener::bind("127.0.0.1", 0);
    thread_ = std::thread([this, act] {
      auto client = listener_.accept(sys::deadline_in(10s));
      if (client) act(*client);
    });
  }
  ~RawPeer() {
    listener_.shutdown();
    thread_.join();
  }
  // The client takes this peer for its proxy, so it dials it in plain TCP and the test controls
  // everything that follows.
  ProxyEndpoint tunnel_to_self() const { return {"127.0.0.1", listener_.port()}; }

 private:
  sys::Listener listener_;
  std::thread thread_;
};

// Reads the CONNECT head, agrees, then behaves as the "server" end.
std::function<void(sys::Socket&)> after_tunnel(std::function<void(sys::Socket&)> act) {
  // If the client goes away before its head is complete, act is never run.
  return [act](sys::Socket& s) {
    std::string head;
    char byte;
    // Byte by byte, so that the first thing act can read is the client's TLS hello.
    while (!head.ends_with("\r\n\r\n")) {
      auto n = s.read_some(&byte, 1, sys::deadline_in(5s));
      if (!n || *n == 0) return;
      head.push_back(byte);
    }
    (void)s.write_all("HTTP/1.1 200 OK\r\n\r\n", sys::deadline_in(5s));
    act(s);
  };
}

TEST(HttpProbe, TlsFailuresAreToldApart) {
  ProbeRequest request;
  request.max_bytes = 100;
  // Short enough for the silent peer below, which stays open for a second, to be given up on well
  // before it closes.
  request.timeout = 0.3;
  {
    // The hello is read first, so the close is a clean end and not a reset.
    RawPeer peer(after_tunnel([](sys::Socket& s) {
      char buf[512];
      (void)s.read_some(buf, sizeof buf, sys::deadline_in(5s));
      s.linger_close();
    }));
    auto got = check_transport()->request(peer.tunnel_to_self(), "127.0.0.1", "/", request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ProbeError::Kind::TlsEof);
    EXPECT_EQ(probe_error_message(got.error()).text, "EOF occurred in violation of protocol");
  }
  {
    // The peer answers the hello with plain text, which is no TLS record. This must count as a TLS
    // failure and not as an early end, even though the peer closes right after.
    RawPeer peer(after_tunnel([](sys::Socket& s) {
      char buf[512];
      (void)s.read_some(buf, sizeof buf, sys::deadline_in(5s));
      (void)s.write_all("HTTP/1.1 400 Bad Request\r\n\r\n", sys::deadline_in(5s));
      s.linger_close();
    }));
    auto got = check_transport()->request(peer.tunnel_to_self(), "127.0.0.1", "/", request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ProbeError::Kind::Tls) << got.error().text;
  }
  {
    // The tunnel is agreed but the handshake is never answered, so only the client's own read
    // time-out can end the wait.
    RawPeer peer(after_tunnel([](sys::Socket& s) {
      char buf[512];
      (void)s.read_some(buf, sizeof buf, sys::deadline_in(5s));
      std::this_thread::sleep_for(1s);
    }));
    auto started = std::chrono::steady_clock::now();
    auto got = check_transport()->request(peer.tunnel_to_self(), "127.0.0.1", "/", request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ProbeError::timeout());
    EXPECT_EQ(probe_error_message(got.error()).text, "timed out");
    // The peer closes after 1 s, so finishing under 900 ms shows that the 0.3 s time-out ended the
    // request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  }
  // The certificate names 127.0.0.1 to .9 and localhost, not 127.0.0.10.
  auto unnamed = check_transport()->request(std::nullopt, "127.0.0.10", "/", request);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().kind, ProbeError::Kind::CertificateVerify);
  EXPECT_TRUE(probe_error_message(unnamed.error()).text.starts_with("certificate verify failed: "));
  // By name: SNI and the name check against the DNS entry.
  answer_with(http_reply(200, "named"));
  auto named = check_transport()->request(std::nullopt, "localhost", "/", request);
  ASSERT_TRUE(named) << named.error().text;
  EXPECT_EQ(named->body, "named");
  // Contains a space and an exclamation mark, so it cannot be a server name. Only the failure is
  // asserted, not its kind or text.
  auto invalid = check_transport()->request(std::nullopt, "bad name!", "/", request);
  ASSERT_FALSE(invalid);
}

TEST(HttpProbe, ZeroTimeoutIsOneMillisecondNotForever) {
  answer_with(http_reply(200, "x"));
  // This connection is never used for traffic; it only shows the raised value.
  HttpConnection c = open_http_connection("127.0.0.1", std::nullopt, 0);
  EXPECT_EQ(c.timeout, 1ms);
  // Not wrapped in after_tunnel: the CONNECT itself goes unanswered, so the time-out has to cover
  // the proxy's reply as well.
  RawPeer silent([](sys::Socket& s) {
    char buf[512];
    (void)s.read_some(buf, sizeof buf, sys::deadline_in(5s));
    // Keeps the socket open, so the client cannot mistake a close for the end of its wait.
    std::this_thread::sleep_for(500ms);
  });
  ProbeRequest request;
  request.timeout = 0;
  auto started = std::chrono::steady_clock::now();
  auto got = check_transport()->request(silent.tunnel_to_self(), "127.0.0.1", "/", request);
  ASSERT_FALSE(got);
  // If zero meant no limit, the client would wait until the peer closed after 500 ms and report
  // something else, so the error itself tells the two apart.
  EXPECT_EQ(got.error(), ProbeError::timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(HttpProbe, ResponseBeforeAnyRequestIsNotReady) {
  HttpConnection c = open_http_connection("127.0.0.1", std::nullopt, 1);
  // Nothing has been sent, so there is no stream to read; the call must return an error without
  // touching it.
  EXPECT_EQ(get_response(c).error(), ProbeError::other("ResponseNotReady"));
}

TEST(CheckTransport, BodyLimitIsExactAndRedirectsAreNotFollowed) {
  ProbeRequest request;
  request.max_bytes = 5;
  answer_with(http_reply(200, "12345"));
  auto exact = check_transport()->request(std::nullopt, "127.0.0.1", "/", request);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body, "12345");
  // One byte over the limit of 5 fails the whole request; the body is not cut to fit.
  answer_with(http_reply(200, "123456"));
  auto over = check_transport()->request(std::nullopt, "127.0.0.1", "/", request);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ProbeError::message("检测服务响应超过限制。"));
  EXPECT_EQ(probe_error_message(over.error()).kind, ProbeMessage::Kind::Plain);
  // The first answer's status and body come back as they are, and the Location header is left
  // unused.
  answer_with(http_reply(302, "moved", "Location: https://127.0.0.1/elsewhere\r\n"));
  auto moved = check_transport()->request(std::nullopt, "127.0.0.1", "/", request);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->body, "moved");
}

TEST(CheckTransport, ConnectionObserverSeesThePortBeforeAnyByteIsWritten) {
  answer_with(http_reply(200, "x"));
  std::size_t before = stand_ins->main_server->requests().size();
  ProbeRequest request;
  request.max_bytes = 10;
  std::uint16_t seen_port = 0;
  std::string seen_host;
  // A returned error abandons the request and becomes its result.
  request.on_connected = [&](std::uint16_t port, const std::string& host) -> std::optional<ProbeError> {
    seen_port = port;
    seen_host = host;
    return ProbeError::message("refused by the observer");
  };
  auto got = check_transport()->request(std::nullopt, "127.0.0.1", "/", request);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ProbeError::message("refused by the observer"));
  EXPECT_NE(seen_port, 0);
  EXPECT_EQ(seen_host, "127.0.0.1");
  std::this_thread::sleep_for(100ms);
  auto requests = stand_ins->main_server->requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back(), "");  // the TLS session stood, but no request came
}

TEST(CheckTransport, ElapsedMillisecondsRoundHalfToEven) {
  using std::chrono::nanoseconds;
  // 12.5 ms lies halfway and goes to the even 12, while 13.5 goes to 14. 13.6 is simply nearest to
  // 14, and a negative span becomes 0.
  EXPECT_EQ(elapsed_ms_of(nanoseconds(12'500'000)), 12);
  EXPECT_EQ(elapsed_ms_of(nanoseconds(13'500'000)), 14);
  EXPECT_EQ(elapsed_ms_of(nanoseconds(13'600'000)), 14);
  EXPECT_EQ(elapsed_ms_of(nanoseconds(-5)), 0);
  // The largest count is 9223372036854775807 ns, or 9223372036854.775807 ms, which rounds up to
  // end in 855. Adding half a millisecond before dividing would overflow here.
  EXPECT_EQ(elapsed_ms_of(nanoseconds::max()), 9'223'372'036'855);
}

TEST(CheckTransport, CountryHeadersAreJoinedAndTheStatusKept) {
  // The two country headers differ in case and have another between them, yet they are joined in
  // order of arrival. The 403 is reported as a status and not turned into an error.
  stand_ins->set_answer([](const std::string&) {
    return std::string("HTTP/1.1 403 Forbidden\r\nx-country: US\r\nX-Other: 1\r\nX-Country: CA\r\nContent-Length: 0\r\n\r\n");
  });
  std::size_t before = stand_ins->main_server->requests().size();
  auto got = check_transport()->chrome_variations_country(std::nullopt);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 403);
  EXPECT_EQ(got->country, "US, CA");
  EXPECT_EQ(stand_ins->main_server->requests().at(before),
            "GET /chrome-variations/seed?osname=win&channel=stable HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Accept-Encoding: identity\r\nUser-Agent: Tarvel-Network-Check/1\r\nCache-Control: no-cache\r\n\r\n");
  answer_with(http_reply(200, ""));
  auto none = check_transport()->chrome_variations_country(std::nullopt);
  ASSERT_TRUE(none);
  // A missing header gives no value, which differs from an empty country.
  EXPECT_EQ(none->country, std::nullopt);
}

// Its answers are placeholders: the test below compares only which object is installed.
struct FakeTransport : CheckTransport {
  std::expected<ProbeResponse, ProbeError> request(const std::optional<ProxyEndpoint>&, const std::string&,
                                                   const std::string&, const ProbeRequest&) override {
    return ProbeResponse{"fake", 299, 1};
  }
  std::expected<VariationsAnswer, ProbeError> chrome_variations_country(const std::optional<ProxyEndpoint>&) override {
    return VariationsAnswer{};
  }
  void sleep(double) override {}
};

TEST(CheckTransport, ThreadSlotReplacesTheDefaultForThatThreadOnly) {
  auto fallback = check_transport();
  EXPECT_EQ(check_transport(), fallback);  // one default for the process
  auto fake = std::make_shared<FakeTransport>();
  {
    ScopedCheckTransport installed(fake);
    EXPECT_EQ(check_transport(), fake);
    std::shared_ptr<CheckTransport> other_thread;
    // The join comes before other_thread is read, so there is no race on it. The new thread has an
    // empty slot of its own and gets the default.
    std::thread([&] { other_thread = check_transport(); }).join();
    EXPECT_EQ(other_thread, fallback);
    {
      // Installing the default explicitly hides the fake. When this scope ends the fake must
      // return, so the scope has to restore the previous value and not just clear the slot.
      ScopedCheckTransport nested(fallback);
      EXPECT_EQ(check_transport(), fallback);
    }
    EXPECT_EQ(check_transport(), fake);
  }
  EXPECT_EQ(check_transport(), fallback);
}

}  // namespace
}  // namespace tarvel::checks
