// The controller of a running core: the secret, proxies and groups, delay tests and the
// connection list, against real upstream nodes on loopback.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/json/compact.h"
#include "common/sys/socket.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/loopback_http_server.h"
#include "tests/testcore/common.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;

json::Value body_json(const HttpReply& r) {
  auto v = json::parse_json_text(r.body);
  return v ? *v : json::Value();
}

class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ms = start_microsocks();
    ASSERT_TRUE(ms) << ms.error();
    socks_ = std::move(*ms);
    listener_port_ = free_port();
    json::Object cfg = parse_object(R"({"log-level":"info","mode":"rule","rules":["MATCH,DIRECT"]})");
    cfg.set("proxies", json::Array{socks_node("node a/b", socks_.port), socks_node("dead", free_port())});
    cfg.set("proxy-groups",
            json::Array{parse_object(R"({"name":"pick","type":"select","proxies":["node a/b","DIRECT","REJECT"]})")});
    cfg.set("listeners", json::Array{mixed_listener("entry-1", listener_port_, "pick")});
    auto core = CoreProcess::start(cfg);
    ASSERT_TRUE(core) << core.error();
    core_ = std::make_unique<CoreProcess>(std::move(*core));
  }

  HttpReply get(const std::string& path, bool with_secret = true) {
    auto r = core_->request("GET", path, {}, with_secret);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error());
    return r ? *r : HttpReply{};
  }

  LoopbackHttpServer http_;
  ProxyServer socks_;
  std::uint16_t listener_port_ = 0;
  std::unique_ptr<CoreProcess> core_;
};

TEST_F(Controller, BearerSecretGuardsEveryRequest) {
  EXPECT_EQ(get("/version").status, 200);
  EXPECT_EQ(get("/version", false).status, 401);
  EXPECT_EQ(body_json(get("/version", false)), json::Value(json::Object{{"message", "Unauthorized"}}));
  for (const char* header : {"Authorization: Bearer wrong", "Authorization: bearer s3cret-token",
                             "Authorization: Basic s3cret-token", "Authorization: Bearer s3cret-token2"}) {
    auto r = http_exchange(core_->controller_port(),
                           std::string("GET /version HTTP/1.1\r\nHost: x\r\n") + header + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << header;
  }
}

TEST_F(Controller, ProxiesAndGroupsByName) {
  auto node = get("/proxies/node%20a%2Fb");
  EXPECT_EQ(node.status, 200);
  EXPECT_EQ(*body_json(node).get("type"), json::Value("Socks5"));
  EXPECT_EQ(*body_json(node).get("name"), json::Value("node a/b"));
  auto group = get("/proxies/pick");
  ASSERT_EQ(group.status, 200);
  json::Value g = body_json(group);
  EXPECT_EQ(*g.get("now"), json::Value("node a/b"));
  EXPECT_EQ(*g.get("all"), json::Value(json::Array{"node a/b", "DIRECT", "REJECT"}));
  EXPECT_EQ(get("/proxies/DIRECT").status, 200);
  EXPECT_EQ(get("/proxies/nothing").status, 404);
  json::Value all = body_json(get("/proxies"));
  ASSERT_TRUE(all.get("proxies") && all.get("proxies")->is_object());
  EXPECT_TRUE(all.get("proxies")->get("pick"));

  struct Put {
    const char* path;
    const char* body;
    int status;
  } puts[] = {
      {"/proxies/pick", R"({"name": "DIRECT"})", 204},
      {"/proxies/pick", R"({"name": "dead"})", 400},  // exists, but not a member
      {"/proxies/pick", R"({"nam": "DIRECT"})", 400},
      {"/proxies/pick", "not json", 400},
      {"/proxies/node%20a%2Fb", R"({"name": "DIRECT"})", 400},
      {"/proxies/nothing", R"({"name": "DIRECT"})", 404},
  };
  for (const auto& p : puts) {
    auto r = core_->request("PUT", p.path, p.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, p.status) << p.path << " " << p.body;
  }
  EXPECT_EQ(*body_json(get("/proxies/pick")).get("now"), json::Value("DIRECT"));
}

TEST_F(Controller, SelectingAGroupMemberRedirectsNewConnections) {
  ASSERT_EQ(core_->request("PUT", "/proxies/pick", R"({"name":"REJECT"})")->status, 204);
  auto refused = curl({"-x", fmt::format("http://127.0.0.1:{}", listener_port_), http_.url("/ok")});
  EXPECT_NE(refused.exit_code, 0) << refused.output;
  ASSERT_EQ(core_->request("PUT", "/proxies/pick", R"({"name":"DIRECT"})")->status, 204);
  auto ok = curl({"-x", fmt::format("http://127.0.0.1:{}", listener_port_), http_.url("/ok")});
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  EXPECT_EQ(ok.output, "ok");
}

TEST_F(Controller, DelayGoesThroughTheProxyAndHonoursItsTimeOut) {
  std::string q204 = "url=" + http_.url("/generate_204") + "&timeout=3000&expected=204";
  auto ok = get("/proxies/node%20a%2Fb/delay?" + q204);
  ASSERT_EQ(ok.status, 200) << ok.body;
  json::Value d = body_json(ok);
  ASSERT_TRUE(d.get("delay") && d.get("delay")->is_integer()) << ok.body;
  EXPECT_EQ(http_.hits("/generate_204"), 1);
  EXPECT_TRUE(socks_.saw(fmt::format("connected to 127.0.0.1:{}", http_.port())));
  EXPECT_EQ(get("/proxies/pick/delay?" + q204).status, 200);  // a group measures its current member

  auto start = std::chrono::steady_clock::now();
  auto hang = get("/proxies/node%20a%2Fb/delay?url=" + http_.url("/hang") + "&timeout=600");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(hang.status, 504) << hang.body;
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 3s);

  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/proxies/dead/delay?" + q204, 503},
      {"/proxies/nothing/delay?" + q204, 404},
      {"/proxies/node%20a%2Fb/delay?url=" + http_.url("/generate_204") + "&timeout=3000&expected=200", 503},
      {"/proxies/node%20a%2Fb/delay?url=" + http_.url("/generate_204"), 400},
      {"/proxies/node%20a%2Fb/delay?timeout=100", 400},
      {"/proxies/node%20a%2Fb/delay?url=not-a-url&timeout=100", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.path).status, c.status) << c.path;
}

TEST_F(Controller, RunningTransferIsListedAndCutByItsId) {
  // A plain HTTP request through the listener that keeps streaming until cut.
  auto client = sys::tcp_connect("127.0.0.1", listener_port_, sys::deadline_in(2s));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write_all(
      fmt::format("GET http://localhost:{}/stream HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", http_.port(), http_.port()),
      sys::deadline_in(2s)));
  char buf[4096];
  ASSERT_TRUE(client->read_some(buf, sizeof buf, sys::deadline_in(5s)));

  json::Value list = body_json(get("/connections"));
  ASSERT_TRUE(list.get("connections") && list.get("connections")->is_array()) << json::compact_json(list, {});
  ASSERT_EQ(list.get("connections")->as_array().size(), 1u);
  const json::Value& conn = list.get("connections")->as_array()[0];
  EXPECT_EQ(*conn.get("chains"), json::Value(json::Array{"node a/b", "pick"}));
  const json::Value* meta = conn.get("metadata");
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta->get("inboundName"), json::Value("entry-1"));
  EXPECT_EQ(*meta->get("host"), json::Value("localhost"));
  EXPECT_EQ(*meta->get("destinationPort"), json::Value(std::to_string(http_.port())));
  EXPECT_EQ(*meta->get("network"), json::Value("tcp"));
  EXPECT_EQ(*conn.get("rule"), json::Value(""));
  EXPECT_TRUE(conn.get("start")->is_string());
  EXPECT_TRUE(conn.get("upload")->is_integer());
  std::string id = conn.get("id")->as_string();
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-fA-F-]{8,64}$"))) << id;

  // Traffic keeps counting while it runs.
  std::this_thread::sleep_for(200ms);
  while (client->read_some(buf, sizeof buf, sys::deadline_in(10ms))) {
  }
  json::Value later = body_json(get("/connections"));
  EXPECT_GT(later.get("downloadTotal")->as_u64(), 1024u);

  EXPECT_EQ(core_->request("DELETE", "/connections/00000000-0000-4000-8000-000000000000")->status, 404);
  EXPECT_EQ(core_->request("DELETE", "/connections/" + id)->status, 204);
  // The client sees the end at once, and the list no longer has it.
  bool ended = false;
  auto until = std::chrono::steady_clock::now() + 3s;
  while (!ended && std::chrono::steady_clock::now() < until) {
    auto n = client->read_some(buf, sizeof buf, sys::deadline_in(200ms));
    ended = (n && *n == 0) || (!n && n.error().kind != sys::NetError::Kind::Timeout);
  }
  EXPECT_TRUE(ended);
  for (int i = 0; i < 50 && !body_json(get("/connections")).get("connections")->as_array().empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(body_json(get("/connections")).get("connections")->as_array().empty());
}

TEST_F(Controller, DeleteAllConnections) {
  std::vector<sys::Socket> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = sys::tcp_connect("127.0.0.1", listener_port_, sys::deadline_in(2s));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", http_.url("/stream")), sys::deadline_in(2s)));
    char buf[64];
    ASSERT_TRUE(c->read_some(buf, sizeof buf, sys::deadline_in(5s)));
    clients.push_back(std::move(*c));
  }
  EXPECT_EQ(body_json(get("/connections")).get("connections")->as_array().size(), 3u);
  EXPECT_EQ(core_->request("DELETE", "/connections")->status, 204);
  for (int i = 0; i < 50 && !body_json(get("/connections")).get("connections")->as_array().empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(body_json(get("/connections")).get("connections")->as_array().empty());
}

TEST_F(Controller, GarbageGetsAnErrorAndTheCoreGoesOn) {
  const std::string garbage[] = {
      std::string("\x16\x03\x01\x00\xa5\x01\x00\x00", 8),
      "GET /version HTTP/9.9\r\n\r\n",
      "PUT /proxies/pick HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
      "GET /proxies/%FF HTTP/1.1\r\nAuthorization: Bearer s3cret-token\r\n\r\n",
      "GET /version HTTP/1.1\r\n" + std::string(100000, 'x'),
  };
  for (const auto& g : garbage) {
    auto r = http_exchange(core_->controller_port(), g, 5s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_GE(r->status, 400) << g.substr(0, 30);
  }
  // Inbound garbage: HTTP and SOCKS5 listeners answer with an error and close.
  for (const auto& g : {std::string("\x05\x01\x02", 3), std::string("\x05\x01\x00\x05\x09\x00\x00", 7),
                        std::string("NOT A REQUEST\r\n\r\n"), std::string("\x00\x01\x02", 3)}) {
    auto s = sys::tcp_connect("127.0.0.1", listener_port_, sys::deadline_in(2s));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write_all(g, sys::deadline_in(2s)));
    std::string got;
    char buf[256];
    while (true) {
      auto n = s->read_some(buf, sizeof buf, sys::deadline_in(5s));
      ASSERT_TRUE(n) << "the core did not close";
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_FALSE(got.empty());
  }
  // Clients that connect and send nothing do not stop the core serving the others.
  std::vector<sys::Socket> idle;
  for (int i = 0; i < 40; ++i) {
    if (auto s = sys::tcp_connect("127.0.0.1", i % 2 ? listener_port_ : core_->controller_port(), sys::deadline_in(2s))) {
      idle.push_back(std::move(*s));
    }
  }
  EXPECT_EQ(get("/version").status, 200);
  auto ok = curl({"-x", fmt::format("http://127.0.0.1:{}", listener_port_), http_.url("/ok")});
  EXPECT_EQ(ok.output, "ok");
}

TEST_F(Controller, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string one = "GET /version HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret-token\r\n\r\n";
  std::string last = "GET /proxies/pick HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret-token\r\nConnection: close\r\n\r\n";
  auto r = http_exchange(core_->controller_port(), one + one + last);
  ASSERT_TRUE(r) << r.error();
  std::string all = r->head + "\r\n\r\n" + r->body;
  std::size_t count = 0;
  for (auto p = all.find("HTTP/1.1 200"); p != std::string::npos; p = all.find("HTTP/1.1 200", p + 1)) ++count;
  EXPECT_EQ(count, 3u);
}

}  // namespace
}  // namespace tarvel::testing
