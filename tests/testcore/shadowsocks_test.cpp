// Shadowsocks nodes through Debian's ss-server: every cipher the core speaks, a node as the
// first hop of a chain, a long transfer and a wrong password.
#include <gtest/gtest.h>

#include "common/sys/socket.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/loopback_http_server.h"
#include "tests/testcore/common.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;

// Both tests run the core between curl and a real ss-server, with nodes built here. Each listener
// is tied to one node by name and the only rule is MATCH,REJECT, so a reply shows that the traffic
// took the listener's node and not the rules. The servers' logs then confirm which hop connected
// where.
json::Value ss_node(const std::string& name, std::uint16_t port, const std::string& cipher, const std::string& password) {
  return json::Object{{"name", name}, {"type", "ss"}, {"server", "127.0.0.1"}, {"port", port},
                      {"cipher", cipher}, {"password", password}, {"udp", true}};
}

TEST(CoreShadowsocks, EveryCipherCarriesCurlThroughSsServer) {
  LoopbackHttpServer http;
  for (const char* cipher : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    auto ss = start_ss_server(cipher, "n0de-pass");
    ASSERT_TRUE(ss) << ss.error();
    std::uint16_t l = free_port();
    json::Object cfg = parse_object(R"({"log-level":"info","rules":["MATCH,REJECT"]})");
    cfg.set("proxies", json::Array{ss_node("ss", ss->port, cipher, "n0de-pass")});
    cfg.set("listeners", json::Array{mixed_listener("in", l, "ss")});
    auto core = CoreProcess::start(cfg);
    ASSERT_TRUE(core) << core.error();
    std::string url = fmt::format("http://localhost:{}/ok", http.port());
    // The same listener port serves an HTTP proxy request here and a SOCKS5 one below.
    auto plain = curl({"-x", fmt::format("http://127.0.0.1:{}", l), url});
    EXPECT_EQ(plain.output, "ok") << cipher << " " << plain.output << core->log();
    auto socks = curl({"--socks5-hostname", fmt::format("127.0.0.1:{}", l), url});
    EXPECT_EQ(socks.output, "ok") << cipher << " " << socks.output;
    // The log shows localhost and not an address, so the name travels through the core unresolved
    // and ss-server looks it up.
    EXPECT_TRUE(ss->saw(fmt::format("connect to localhost:{}", http.port()))) << ss->process.output();
  }
  // Three ciphers with two requests each make 6; the HTTP server outlives the loop, so its count
  // runs across all rounds.
  EXPECT_EQ(http.hits("/ok"), 6);
}

TEST(CoreShadowsocks, ChainsALongTransferAndRefusesAWrongPassword) {
  LoopbackHttpServer http;
  auto ss = start_ss_server("aes-256-gcm", "right");
  auto ms = start_microsocks();
  ASSERT_TRUE(ss && ms);
  std::uint16_t chained = free_port(), wrong = free_port();
  json::Object cfg = parse_object(R"({"log-level":"info","rules":["MATCH,REJECT"]})");
  // The last argument of "after" names the node it is dialled through. "wrong" points at the same
  // ss-server, so the password is the only difference.
  cfg.set("proxies", json::Array{ss_node("ss", ss->port, "aes-256-gcm", "right"), socks_node("after", ms->port, "ss"),
                                 ss_node("wrong", ss->port, "aes-256-gcm", "guess")});
  cfg.set("listeners", json::Array{mixed_listener("chained", chained, "after"), mixed_listener("bad", wrong, "wrong")});
  auto core = CoreProcess::start(cfg);
  ASSERT_TRUE(core) << core.error();

  // core -> ss-server -> microsocks -> the server, a body many chunks long.
  auto bulk = curl({"-x", fmt::format("http://127.0.0.1:{}", chained), "-o", "/dev/null", "-w", "%{size_download}",
                    http.url("/bulk")});
  // The body goes to /dev/null, which leaves the byte count as curl's only output: 1024 * 1024 =
  // 1048576. A transfer cut short would print a smaller number.
  EXPECT_EQ(bulk.output, "1048576") << bulk.output << core->log();
  // The two logs together prove the order of the hops: ss-server dials microsocks, and microsocks
  // dials the HTTP server.
  EXPECT_TRUE(ss->saw(fmt::format("connect to 127.0.0.1:{}", ms->port))) << ss->process.output();
  EXPECT_TRUE(ms->saw(fmt::format("connected to 127.0.0.1:{}", http.port()))) << ms->process.output();

  // ss-server keeps a connection it cannot decrypt open for a while instead of answering.
  auto refused = curl({"--max-time", "2", "-x", fmt::format("http://127.0.0.1:{}", wrong), http.url("/ok")});
  EXPECT_NE(refused.exit_code, 0);
  // The long transfer used /bulk, so this counter covers the refused request alone.
  EXPECT_EQ(http.hits("/ok"), 0);
}

}  // namespace
}  // namespace tarvel::testing
