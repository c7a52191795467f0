/*
 * Checks the endpoint from both ends against real loopback sockets. Raw exchanges show what the
 * server sends byte for byte, the client is run with no server, a real one and a hand-made one,
 * and the normalization is tested as a table of inputs and outputs. The fixture moves the data
 * folder to a temporary one, so the endpoint file of one test is not seen by another. Some checks
 * depend on time: they assume the server's read window of 400 ms.
 */
#include "desktop/browser/chrome_icon_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/crypto/digest.h"
#include "common/crypto/random.h"
#include "common/json/reader.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/test_support.h"
#include "tests/helpers/child_process.h"

namespace tarvel::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Dereferences the result without a check, so the text has to be valid JSON.
json::Value parse(const std::string& text) { return *json::parse_json_text(text); }

// A raw exchange: `bytes` sent after `delay`, then the half close; everything the server
// sent back.
std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds delay = 0ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The wait lies between connect and send because the server counts its window from accept; a
  // delay before connecting would not use any of it up.
  std::this_thread::sleep_for(delay);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buffer[8192];
  // Reads until the server closes, so an empty result means that it closed without a reply. Thanks
  // to the half close above, a query that is too short is noticed at once instead of after the
  // window.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// A valid query: the nonce in the clear, then its tag, 48 bytes for a nonce of 16.
std::string query_bytes(const crypto::Bytes& key, const crypto::Bytes& nonce) {
  crypto::Bytes tag = chrome_icon_query_tag(key, nonce);
  std::string out(nonce.begin(), nonce.end());
  out.append(tag.begin(), tag.end());
  return out;
}

class Endpoint : public ::testing::Test {
 protected:
  Endpoint() : override_(dir_.path()) {}
  ChromeIconEndpoint file() {
    auto read = read_chrome_icon_endpoint();
    EXPECT_TRUE(read);
    // EXPECT does not end the test, so a missing file yields an empty endpoint here rather than a
    // dereferenced null.
    return read.value_or(ChromeIconEndpoint{});
  }
  // Must stay ahead of `override_`: members are initialised in this order, and the override takes
  // its path from the folder.
  testing::TempDir dir_;
  settings::ScopedDataDirOverride override_;
};

TEST_F(Endpoint, AuthenticQueriesGetTaggedRepliesAndEverythingElseSilence) {
  json::Value answer = parse(R"({"route": "r1", "port": 7891, "generation": 4, "country": "US"})");
  // Captures `answer` by reference, so assigning to it later changes what the running server
  // replies. That happens between exchanges, while no query is being answered.
  auto server = ChromeIconServer::start([&] { return answer; });
  ASSERT_TRUE(server) << server.error().message;
  ChromeIconEndpoint endpoint = file();
  EXPECT_EQ(endpoint.port, (*server)->port());
  // Read raw rather than through the endpoint reader, which would also accept uppercase digits;
  // the written form is 64 lowercase ones.
  std::ifstream in(chrome_icon_endpoint_path());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto record = parse(text);
  ASSERT_TRUE(record.get("key") && record.get("key")->is_string());
  const std::string key_text = record.get("key")->as_string();
  EXPECT_EQ(key_text.size(), 64u);
  EXPECT_EQ(key_text.find_first_not_of("0123456789abcdef"), std::string::npos);

  crypto::Bytes nonce = crypto::random_bytes(16);
  std::string reply = raw_exchange(endpoint.port, query_bytes(endpoint.key, nonce));
  // The first 32 bytes are the tag and the rest is the body. The assertion also protects the
  // substr calls, which throw when the start lies past the end.
  ASSERT_GE(reply.size(), 32u);
  std::string body = reply.substr(32);
  EXPECT_EQ(body, R"({"route": "r1", "port": 7891, "generation": 4, "country": "US"})");
  crypto::Bytes tag = chrome_icon_reply_tag(endpoint.key, nonce, body);
  EXPECT_EQ(reply.substr(0, 32), std::string(tag.begin(), tag.end()));

  std::string good = query_bytes(endpoint.key, nonce);
  std::string wrong = good;
  // Flips one bit in the last byte of the tag; length and nonce stay right, so the tag check alone
  // can refuse it.
  wrong.back() = static_cast<char>(wrong.back() ^ 1);
  // One byte short of a query. Like the wrong tag and the late query after it, this gets no reply
  // at all.
  EXPECT_EQ(raw_exchange(endpoint.port, good.substr(0, 47)), "");
  EXPECT_EQ(raw_exchange(endpoint.port, wrong), "");
  EXPECT_EQ(raw_exchange(endpoint.port, good, 500ms), "");
  // The server goes on serving after each of those.
  EXPECT_EQ(raw_exchange(endpoint.port, good).substr(32), body);

  // An answer that fails the check is null, still tagged.
  answer = parse(R"({"route": "r1", "port": "7891", "generation": 4})");
  std::string null_reply = raw_exchange(endpoint.port, good);
  // 32 bytes of tag plus the four of "null". The port was given as a string, which fails the
  // check.
  ASSERT_EQ(null_reply.size(), 36u);
  EXPECT_EQ(null_reply.substr(32), "null");
  crypto::Bytes null_tag = chrome_icon_reply_tag(endpoint.key, nonce, "null");
  EXPECT_EQ(null_reply.substr(0, 32), std::string(null_tag.begin(), null_tag.end()));
}

TEST_F(Endpoint, ClientReadsTheReplyAndGivesNothingWithoutAServer) {
  // No file exists yet, and that counts as a success holding nothing, not as an error.
  auto none = query_chrome_icon_endpoint(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The lowercase country is not a known one and is dropped, while the negative generation and the
  // non-ASCII route name must come through unchanged.
  auto server = ChromeIconServer::start([] { return parse(R"({"route": "专线", "port": 1, "generation": -3, "country": "us"})"); });
  ASSERT_TRUE(server);
  auto reply = query_chrome_icon_endpoint(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_TRUE(*reply);
  EXPECT_EQ(settings::test::dump(**reply), R"({"route": "专线", "port": 1, "generation": -3})");
  // The server is still running, so it is the expired deadline that gives nothing here.
  auto late = query_chrome_icon_endpoint(std::chrono::steady_clock::now() - 1ms);
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
}

// A tagged reply whose body is no JSON is an invalid-data failure of its own text.
TEST_F(Endpoint, AnAuthenticReplyThatIsNoJsonIsAnInvalidReply) {
  // A server made by hand, because the real one sends bodies written by the JSON writer and could
  // not produce this case. It listens before the file names its port, so the client cannot arrive
  // too early.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  crypto::Bytes key = crypto::random_bytes(32);
  fs::create_directories(chrome_icon_endpoint_path().parent_path());
  std::ofstream(chrome_icon_endpoint_path()) << R"({"port": )" << ntohs(address.sin_port) << R"(, "key": ")"
                                              << crypto::hex_lower(key) << R"("})";
  std::thread server([&] {
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) return;
    char query[48];
    std::size_t got = 0;
    // TCP may deliver the query in pieces, so they are gathered until all 48 bytes are there.
    for (ssize_t n; got < sizeof query && (n = ::recv(client, query + got, sizeof query - got, 0)) > 0;) {
      got += static_cast<std::size_t>(n);
    }
    crypto::Bytes nonce(query, query + 16);
    // The tag is genuine for the six bytes "{route", so the client passes the tag check and fails
    // at parsing.
    crypto::Bytes reply = chrome_icon_reply_tag(key, nonce, "{route");
    reply.insert(reply.end(), {'{', 'r', 'o', 'u', 't', 'e'});
    (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(client);
  });
  auto reply = query_chrome_icon_endpoint(std::chrono::steady_clock::now() + 2s);
  // Joined before the assertions: ASSERT returns from the test on failure, and destroying a
  // joinable std::thread ends the process. The thread also uses the listener and the key by
  // reference.
  server.join();
  ::close(listener);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "invalid reply");
  EXPECT_EQ(reply.error().code, settings::ErrorCode::io_error);
}

TEST_F(Endpoint, StopDeletesTheFileOnlyWhileItNamesThisServer) {
  auto first = ChromeIconServer::start([] { return json::Value(); });
  ASSERT_TRUE(first);
  (*first)->stop();
  EXPECT_FALSE(fs::exists(chrome_icon_endpoint_path()));
  auto older = ChromeIconServer::start([] { return json::Value(); });
  // Overwrites the file of `older`, which goes on listening on its own port. Stopping `older` must
  // then leave the file alone.
  auto newer = ChromeIconServer::start([] { return json::Value(); });
  ASSERT_TRUE(older && newer);
  (*older)->stop();
  ASSERT_TRUE(fs::exists(chrome_icon_endpoint_path()));
  EXPECT_EQ(file().port, (*newer)->port());
  (*newer)->stop();
  EXPECT_FALSE(fs::exists(chrome_icon_endpoint_path()));
}

TEST(ChromeExitReply, NormalizationKeepsOnlyTheCheckedMembers) {
  // The cases walk the edges: 65535 passes while 0 and 65536 do not, 7891.0 and 2.5 are no
  // integers, and an unknown or mistyped country vanishes without spoiling the rest. An extra
  // member such as "x" is left out.
  struct Case {
    const char* in;
    const char* out;  // nullptr: no reply
  } cases[] = {
      {R"({"route": "r1", "port": 7891, "generation": 2, "country": "US", "x": 1})",
       R"({"route": "r1", "port": 7891, "generation": 2, "country": "US"})"},
      {R"({"route": "r1", "port": 7891, "generation": 2, "country": "ZZ"})", R"({"route": "r1", "port": 7891, "generation": 2})"},
      {R"({"route": "r1", "port": 7891, "generation": 2, "country": 5})", R"({"route": "r1", "port": 7891, "generation": 2})"},
      {R"({"route": "r1", "port": 65535, "generation": -1})", R"({"route": "r1", "port": 65535, "generation": -1})"},
      {R"({"route": "", "port": 7891, "generation": 2})", nullptr},
      {R"({"route": "r1", "port": 0, "generation": 2})", nullptr},
      {R"({"route": "r1", "port": 65536, "generation": 2})", nullptr},
      {R"({"route": "r1", "port": 7891.0, "generation": 2})", nullptr},
      {R"({"route": "r1", "port": 7891, "generation": 2.5})", nullptr},
      {R"({"route": "r1", "port": 7891})", nullptr},
      {"null", nullptr},
      {"[1]", nullptr},
  };
  for (const Case& c : cases) {
    auto got = normalize_chrome_exit_reply(parse(c.in));
    if (c.out == nullptr) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(settings::test::dump(*got), c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace tarvel::browser
